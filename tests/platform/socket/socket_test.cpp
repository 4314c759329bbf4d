// The socket portability layer over real sockets (POSIX here, Winsock under
// wine): the wake-up pair, readiness waits, non-blocking reads, end of
// stream, error classes and texts.
#include "qvn_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sock = qvn::sock;

namespace {

// Tests that need a connection each build their own Pair, which owns both descriptors and closes
// them on scope exit, so no socket passes from one test to the next. Bytes go in at one end, and
// the other end is polled before it is read. Waits that expect data allow 5000 ms as an upper
// bound; waits that expect silence are kept short because they run to their end.
struct Pair {
  int fd[2] = {-1, -1};
  // ASSERT_* cannot be used in a constructor, so a failure is only recorded and the test body runs
  // on.
  Pair() { EXPECT_TRUE(sock::socketPair(fd)) << sock::errorText(sock::lastError()); }
  ~Pair() {
    sock::closeSocket(fd[0]);
    sock::closeSocket(fd[1]);
  }
};

TEST(Socket, StartsOnceAndAgain) {
  std::string error;
  EXPECT_TRUE(sock::startup(&error)) << error;
  EXPECT_TRUE(sock::startup());
}

TEST(Socket, PairCarriesBytesBothWaysAndPollSeesThem) {
  Pair p;
  ASSERT_GE(p.fd[0], 0);
  ASSERT_GE(p.fd[1], 0);
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    sock::PollFd idle[1] = {{p.fd[to], POLLIN, 0}};
    // Shows the end is empty, so the readiness seen below comes from this pass's send.
    EXPECT_EQ(sock::pollSockets(idle, 1, 0), 0);
    ASSERT_EQ(sock::sendSome(p.fd[from], "wake", 4, sock::kNoSignal), 4);
    sock::PollFd ready[2] = {{p.fd[from], POLLIN, 0}, {p.fd[to], POLLIN, 0}};
    ASSERT_EQ(sock::pollSockets(ready, 2, 5000), 1);
    EXPECT_EQ(ready[0].revents, 0);
    EXPECT_TRUE(ready[1].revents & POLLIN);
    char buf[8] = {};
    // Must drain the end: in the second pass it is ready[0], and leftover bytes would make the
    // poll return 2 instead of 1.
    ASSERT_EQ(sock::recvSome(p.fd[to], buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "wake");
  }
}

TEST(Socket, NonBlockingReadWouldBlockThenSeesEndOfStream) {
  Pair p;
  // Without this the read of an empty, open connection would block forever.
  ASSERT_TRUE(sock::setNonBlocking(p.fd[1]));
  char buf[4];
  EXPECT_EQ(sock::recvSome(p.fd[1], buf, sizeof buf, 0), -1);
  const int error = sock::lastError();
  EXPECT_TRUE(sock::wouldBlock(error)) << sock::errorText(error);
  EXPECT_FALSE(sock::interrupted(error));
  EXPECT_FALSE(sock::peerGone(error));

  sock::closeSocket(p.fd[0]);
  // Keeps the destructor from closing the same descriptor number twice.
  p.fd[0] = -1;
  sock::PollFd eof[1] = {{p.fd[1], POLLIN, 0}};
  // A closed peer counts as readable; the read then gives 0, not the -1 of an empty connection.
  ASSERT_EQ(sock::pollSockets(eof, 1, 5000), 1);
  EXPECT_EQ(sock::recvSome(p.fd[1], buf, sizeof buf, 0), 0);
}

TEST(Socket, PollTimesOutWithNothingReady) {
  Pair p;
  sock::PollFd idle[1] = {{p.fd[0], POLLIN, 0}};
  EXPECT_EQ(sock::pollSockets(idle, 1, 20), 0);
  EXPECT_EQ(idle[0].revents, 0);
  EXPECT_EQ(sock::pollSockets(nullptr, 0, 1), 0);
}

TEST(Socket, PollPassesOverAnEntryWithoutSocket) {
  Pair p;
  ASSERT_EQ(sock::sendSome(p.fd[0], "x", 1, sock::kNoSignal), 1);
  sock::PollFd fds[2] = {{-1, POLLIN, 0}, {p.fd[1], POLLIN, 0}};
  ASSERT_EQ(sock::pollSockets(fds, 2, 5000), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
  // With no socket at all, the wait must still time out with 0 rather than fail.
  sock::PollFd none[1] = {{-1, POLLIN, 0}};
  EXPECT_EQ(sock::pollSockets(none, 1, 1), 0);
}

TEST(Socket, ErrorTextsNameTheError) {
  sock::closeSocket(-1);  // harmless
#ifdef _WIN32
  EXPECT_TRUE(sock::wouldBlock(WSAEWOULDBLOCK));
  EXPECT_TRUE(sock::peerGone(WSAECONNRESET));
  EXPECT_NE(sock::errorText(WSAECONNREFUSED).find("10061"), std::string::npos);
#else
  EXPECT_TRUE(sock::wouldBlock(EAGAIN));
  EXPECT_TRUE(sock::peerGone(ECONNRESET));
  EXPECT_TRUE(sock::connectPending(EINPROGRESS));
  EXPECT_EQ(sock::errorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
#endif
}

}  // namespace
