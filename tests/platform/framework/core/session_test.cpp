// A client session of the port against requests sampled in-process: what a
// watching client costs the agent while it keeps up, and when it does not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "dummy_table.h"
#include "framework.h"
#include "harness.h"
#include "hex.h"
#include "in_process_port.h"
#include "port_seams.h"
#include "raw_conn.h"
#include "test_env.h"

namespace {

using qvn::fwcore::Framework;
using qvn::fwcore::RequestSpec;
using qvn::fwcore::SharedRows;
using qvn::fwtest::Harness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class WatchSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.Register(&manager), 0u);
    h.AddSubnode("SAP-A");
  }
  void TearDown() override { ::unsetenv("QVN_FW_WATCH_QUEUE_MB"); }
  void Start(qvn::fwcore::ServerSeams seams = {}) {
    std::string error;
    ASSERT_TRUE(clientPort.Start(&error, std::move(seams))) << error;
  }
  // `n` rows whose values count from 0.
  void RowsOnSapA(int n) {
    std::vector<dummy_data_t> rows;
    for (int i = 0; i < n; ++i) rows.push_back(DummyRow("ROW", i));
    manager.SetRows("SAP-A", rows);
    // Room for them at once: grown two rows at a time, a sample of tens of
    // thousands of rows would spend its time copying its array.
    manager.onCreate = [n](DummyRequest* r) { r->allocSize = n; };
  }
  unsigned OpenRequest() {
    RequestSpec spec;
    spec.table = "QVNDUMMY";
    return h.Open(spec);
  }
  // Watches request `req` and reads up to the column set.
  void Watch(RawConn& c, unsigned req, const std::string& more = "") {
    ASSERT_TRUE(
        c.SendAuthed(clientPort.token(), "watch handle=" + std::to_string(req) + more + "\n"));
    ASSERT_EQ(c.Line().rfind("TEXT watching QVNDUMMY", 0), 0u);
    const std::string cols = c.Line();
    ASSERT_EQ(cols.rfind("COLS QVNDUMMY ", 0), 0u) << cols;
    const int n = std::stoi(cols.substr(cols.rfind(' ') + 1));
    for (int i = 0; i < n; ++i) ASSERT_EQ(c.Line().rfind("COL ", 0), 0u);
  }
  // Samples `req` (the 400 rows of RowsOnSapA(400)) and takes a share of the
  // sample's rows of the test's own into *ours: shared as long as anyone else
  // (the request, a watching session) still holds them.
  void SampleWithShare(unsigned req, SharedRows* ours) {
    const int watcher = Framework::instance().addWatcher(
        req, "", [ours](const qvn::fwcore::Delivery& d) { *ours = d.data; });
    ASSERT_EQ(h.Sample(req).size(), 400u);
    h.ForgetDeliveries();
    Framework::instance().removeWatcher(watcher);
    ASSERT_EQ(h.Object(req)->rows, nullptr) << "the request itself keeps no rows of a large sample";
  }
  // The value column of a "ROW <handle> S <sample> <hex>" line, or -1.
  static int ValueOf(const std::string& line) {
    std::vector<char> bytes;
    if (!qvn::fwcore::HexDecode(line.substr(line.rfind(' ') + 1), &bytes) ||
        bytes.size() != sizeof(dummy_data_t))
      return -1;
    dummy_data_t r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r.value;
  }
  static long SampleOf(const std::string& line) {
    const size_t s = line.find(" S ");
    return s == std::string::npos ? -1 : std::stol(line.substr(s + 3));
  }

  DummyManager manager;  // outlives the harness, which closes its requests
  Harness h;
  ScratchDir dir;
  InProcessPort clientPort{dir};
};

TEST_F(WatchSessionTest, ASampleIsLetGoOfOnceItsLinesAreSent) {
  RowsOnSapA(400);
  Start();
  const unsigned req = OpenRequest();
  RawConn c(clientPort.port());
  Watch(c, req);
  SharedRows ours;
  ASSERT_NO_FATAL_FAILURE(SampleWithShare(req, &ours));
  for (int i = 0; i < 400; ++i) ASSERT_EQ(ValueOf(c.Line()), i);
  // The session now waits for the next sample, and holds none of this one's
  // rows meanwhile: the next sample may take their memory.
  const auto deadline = Clock::now() + 10s;
  while (ours.shared() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ours.shared());
}

TEST_F(WatchSessionTest, ASlowWatcherOfALargeRequestLosesTheOldestSamplesNotTheAgentsMemory) {
  // Each sample's rows (40,000 of 108 bytes) are larger than the watch's
  // bound and their text than the sockets' buffers.
  constexpr int kRows = 40000;
  constexpr int kSamples = 4;
  ::setenv("QVN_FW_WATCH_QUEUE_MB", "1", 1);
  RowsOnSapA(kRows);
  Start();
  const unsigned req = OpenRequest();
  RawConn c(clientPort.port(), 4096);
  Watch(c, req, " count=" + std::to_string(2 * kRows));
  ASSERT_EQ(h.Sample(req).size(), static_cast<size_t>(kRows));
  h.ForgetDeliveries();
  // The session has taken the first sample and is sending it; the client
  // reads no more while the next samples come.
  const std::string first = c.Line();
  ASSERT_EQ(SampleOf(first), 1);
  for (int s = 2; s <= kSamples; ++s) {
    ASSERT_EQ(h.Sample(req).size(), static_cast<size_t>(kRows));
    h.ForgetDeliveries();
  }
  // Only the newest sample waited for the client: the first, whole and in
  // order, then the last, and the ones between counted as dropped. The
  // client now reads as fast as it can.
  const int large = 4 << 20;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large), 0);
  std::vector<long> samples = {1};
  int expected = 1;
  for (int i = 1; i < 2 * kRows; ++i) {
    const std::string line = c.Line();
    ASSERT_EQ(line.rfind("ROW ", 0), 0u) << "line " << i << ": " << line;
    if (SampleOf(line) != samples.back()) {
      ASSERT_EQ(expected, kRows) << "sample " << samples.back() << " ended early";
      samples.push_back(SampleOf(line));
      expected = 0;
    }
    ASSERT_EQ(ValueOf(line), expected++) << "line " << i;
  }
  EXPECT_EQ(samples, (std::vector<long>{1, kSamples}));
  EXPECT_EQ(c.Line(), "TEXT " + std::to_string(kSamples - 2) +
                          " deliveries dropped (client too slow)");
  EXPECT_EQ(c.Line(), "END");
}

// A command that throws once it has opened a request of its own or begun to
// watch one ("%H" stands for the test's request) leaves nothing behind: no
// request open that no one closes, no watcher queueing rows for no one.
struct ThrowCase {
  const char* name;
  const char* command;
};
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowingCommandTest : public WatchSessionTest,
                            public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingCommandTest, LeavesNoRequestAndNoWatcherBehind) {
  RowsOnSapA(400);
  qvn::fwcore::ServerSeams seams;
  seams.send = FirstWriteThrows();
  Start(std::move(seams));
  const unsigned req = OpenRequest();
  std::string command = GetParam().command;
  if (const size_t at = command.find("%H"); at != std::string::npos)
    command.replace(at, 2, std::to_string(req));
  RawConn c(clientPort.port());
  ASSERT_TRUE(c.SendAuthed(clientPort.token(), command + "\n"));
  EXPECT_EQ(c.Line(), "ERR internal error: std::bad_alloc");
  EXPECT_EQ(c.Line(), "");

  const auto open = Framework::instance().requests();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].handle, req);
  // A sample of the test's request is shared with no one but the test.
  SharedRows ours;
  ASSERT_NO_FATAL_FAILURE(SampleWithShare(req, &ours));
  EXPECT_FALSE(ours.shared());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ThrowingCommandTest,
    ::testing::Values(ThrowCase{"WatchOfARequest", "watch handle=%H"},
                      ThrowCase{"WatchOfATable", "watch QVNDUMMY"},
                      ThrowCase{"Report", "report table=QVNDUMMY"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
