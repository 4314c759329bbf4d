// Answers larger than one frame of the wire: they arrive whole, and one too
// large to hold fails the call with a message instead of passing for an
// empty result.
#include "itab.h"
#include "qvn_blocks.h"
#include "saprfc.h"
#include "fake_rfc_server.h"
#include "sapsim_fixture.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qvn;
using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

#if defined(__SANITIZE_THREAD__)
#define QVN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVN_UNDER_TSAN 1
#endif
#endif

namespace {

const std::string kModule = "/X/LARGE_RESULT";
constexpr unsigned kWidth = 1000;
// Just over the 64 MiB a frame may carry.
constexpr uint32_t kRows = 68000;

// Every row numbered and lettered, all rows back to back.
const std::string& allRows() {
  static const std::string rows = [] {
    std::string all(static_cast<size_t>(kRows) * kWidth, ' ');
    for (uint32_t i = 0; i < kRows; ++i) {
      char* row = all.data() + static_cast<size_t>(i) * kWidth;
      std::memset(row, 'a' + i % 26, kWidth);
      char num[16];
      std::snprintf(num, sizeof num, "%010u", i);
      std::memcpy(row, num, 10);
    }
    return all;
  }();
  return rows;
}

struct Result {
  RFC_TABLE t[2]{};
  Result() {
    t[0].name = "ROWS";
    t[0].nlen = 4;
    t[0].type = TYPC_CHAR;
    t[0].leng = kWidth;
    t[0].ithandle = ItCreate("ROWS", kWidth, 0, 0);
  }
  ~Result() { ItDelete(t[0].ithandle); }
};

RFC_RC call(RFC_HANDLE h, Result& r) {
  char* exc = nullptr;
  return RfcCallReceive(h, kModule.c_str(), nullptr, nullptr, r.t, &exc);
}

TEST(RfcLargeAnswer, RowsBeyondOneFrameArriveWholeAndInOrder) {
#if defined(QVN_UNDER_TSAN)
  // Nothing here is about threads, and ThreadSanitizer's shadow of these
  // copies costs a gigabyte; the wire unit tests cover the pieces there.
  GTEST_SKIP() << "68 MB of rows are too many for ThreadSanitizer";
#endif
  ::setenv("QVN_RFC_TIMEOUT", "120", 1);
  SapSimFixture sap;
  sap.functions().add(FunctionSpec{kModule, {}, "ROWS", nullptr, [](CallContext& ctx) {
                                     Rows& rows = ctx.resultTable();
                                     rows.width = kWidth;
                                     rows.count = kRows;
                                     rows.data = allRows();
                                   }});
  ASSERT_GT(static_cast<uint64_t>(kRows) * kWidth, wire::kMaxPayload);
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  Result r;
  ASSERT_EQ(call(h, r), RFC_OK);
  ASSERT_EQ(ItFill(r.t[0].ithandle), kRows);
  // The rows of a table lie in one block, in order.
  const char* first = static_cast<const char*>(ItGetLine(r.t[0].ithandle, 1));
  EXPECT_EQ(static_cast<const char*>(ItGetLine(r.t[0].ithandle, kRows)),
            first + (kRows - 1) * size_t{kWidth});
  EXPECT_TRUE(std::memcmp(first, allRows().data(), allRows().size()) == 0);
  EXPECT_EQ(RfcIsValidHandle(h), 0);  // the connection stays usable
  RfcClose(h);
}

// An answer of 2 MiB or more lies in a block of its own, which the table
// keeps with the rows; once the rows are freed the block serves the next
// answer instead of fresh memory.
TEST(RfcLargeAnswer, AnAnswerBlockFreedWithItsRowsServesTheNextAnswer) {
  ::setenv("QVN_RFC_TIMEOUT", "60", 1);
  constexpr uint32_t kBlockRows = 3000;  // 3 MB
  SapSimFixture sap;
  sap.functions().add(FunctionSpec{kModule, {}, "ROWS", nullptr, [](CallContext& ctx) {
                                     Rows& rows = ctx.resultTable();
                                     rows.width = kWidth;
                                     rows.count = kBlockRows;
                                     rows.data = allRows().substr(0, size_t{kBlockRows} * kWidth);
                                   }});
  qvn::mem::keepFreedBlocks(true);
  qvn::mem::unmapKeptBlocks();
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  Result r;
  const char* answers[2] = {};
  for (const char*& answer : answers) {
    ASSERT_EQ(call(h, r), RFC_OK);
    ASSERT_EQ(ItFill(r.t[0].ithandle), kBlockRows);
    answer = r.t[0].ithandle->answer.get();
#ifndef _WIN32
    EXPECT_GT(r.t[0].ithandle->answer.get_deleter().mapped, size_t{kBlockRows} * kWidth);
#endif
    std::string row(kWidth, '\0');
    for (uint32_t i = 1; i <= kBlockRows; i += 499) {
      ASSERT_EQ(ItCpyLine(r.t[0].ithandle, i, row.data()), 0);
      EXPECT_EQ(row, allRows().substr(size_t{i - 1} * kWidth, kWidth)) << "row " << i;
    }
    ItFree(r.t[0].ithandle);
  }
#ifndef _WIN32
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_GT(qvn::mem::keptBytes(), 0u);
#endif
  qvn::mem::unmapKeptBlocks();
  RfcClose(h);
}

// An answer of `rows` rows of kModule's table.
void answerRows(SapSimFixture& sap, uint32_t rows) {
  sap.functions().add(FunctionSpec{kModule, {}, "ROWS", nullptr, [rows](CallContext& ctx) {
                                     Rows& r = ctx.resultTable();
                                     r.width = kWidth;
                                     r.count = rows;
                                     r.data = allRows().substr(0, size_t{rows} * kWidth);
                                   }});
}

RFC_ERROR_INFO lastError() {
  RFC_ERROR_INFO info{};
  RfcLastError(&info);
  return info;
}

// A partner that announces more than the limit on one answer
// (QVN_RFC_MAX_ANSWER, 2 GiB unless set) is refused before the answer takes
// any memory: the call fails as a communication error that names the size,
// the limit and the setting, and the connection goes.
TEST(RfcLargeAnswer, AnAnswerAnnouncedBeyondTheLimitFailsBeforeItTakesMemory) {
  ::setenv("QVN_RFC_TIMEOUT", "60", 1);
  constexpr uint64_t kDefault = uint64_t{2} << 30;
  struct Case {
    const char* setting;  // nullptr: not set
    int announcedMiB;
    uint64_t limit;
  };
  const Case cases[] = {
      {nullptr, 3072, kDefault}, {"32M", 64, uint64_t{32} << 20}, {"40000000", 39, 40000000},
      {"1g", 1025, uint64_t{1} << 30}, {"lots", 2049, kDefault}, {"0", 2049, kDefault},
  };
  SapSimFixture sap;
  answerRows(sap, 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(not set)");
    if (c.setting) {
      ::setenv("QVN_RFC_MAX_ANSWER", c.setting, 1);
    } else {
      ::unsetenv("QVN_RFC_MAX_ANSWER");
    }
    sap.control("malformed oversized " + kModule + " " +
                std::to_string(c.announcedMiB) + " times=1");
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    const size_t inUse = qvn::mem::inUseBytes();
    Result r;
    EXPECT_EQ(call(h, r), RFC_FAILURE);
    EXPECT_EQ(qvn::mem::inUseBytes(), inUse);
    EXPECT_EQ(ItFill(r.t[0].ithandle), 0u);
    const RFC_ERROR_INFO info = lastError();
    EXPECT_STREQ(info.key, "RFC_ERROR_COMMUNICATION");
    const std::string expected = std::to_string(uint64_t(c.announcedMiB) << 20) +
                                 " bytes, more than the limit of " + std::to_string(c.limit) +
                                 " bytes (QVN_RFC_MAX_ANSWER)";
    EXPECT_NE(std::string(info.message).find(expected), std::string::npos) << info.message;
    EXPECT_NE(RfcIsValidHandle(h), 0);  // the rest of the answer was never read
    RfcClose(h);
  }
  ::unsetenv("QVN_RFC_MAX_ANSWER");
  // Below the limit the same answer arrives.
  ::setenv("QVN_RFC_MAX_ANSWER", "4M", 1);
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  Result r;
  EXPECT_EQ(call(h, r), RFC_OK);
  EXPECT_EQ(ItFill(r.t[0].ithandle), 3000u);
  RfcClose(h);
  ::unsetenv("QVN_RFC_MAX_ANSWER");
}

// A call whose large answer breaks off gives its memory back at once, though
// the handle stays open: a partner that announces much and sends part of it
// does not leave the agent holding the whole.
TEST(RfcLargeAnswer, AFailedLargeCallLeavesNoBlockHeld) {
  ::setenv("QVN_RFC_TIMEOUT", "60", 1);
  SapSimFixture sap;
  answerRows(sap, 3000);  // 3 MB: a block of its own
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  const size_t inUse = qvn::mem::inUseBytes();
  sap.control("malformed truncated " + kModule + " times=1");
  Result r;
  EXPECT_EQ(call(h, r), RFC_FAILURE);
  EXPECT_STREQ(lastError().key, "RFC_ERROR_COMMUNICATION");
  EXPECT_EQ(qvn::mem::inUseBytes(), inUse) << "the broken answer's block is still held";
  RfcClose(h);
}

// A server whose answer announces more bytes than the machine has.
TEST(RfcLargeAnswer, AnswerTooLargeToHoldFailsTheCallWithAMessage) {
  ::setenv("QVN_RFC_TIMEOUT", "10", 1);
  qvn::testing::FakeRfcServer fake([](int fd) {
    wire::Writer piece;
    piece.u32(wire::kMagic)
        .u16(wire::kVersion)
        .u16(static_cast<uint16_t>(wire::Msg::Piece))
        .u32(13);
    piece.u16(static_cast<uint16_t>(wire::Msg::CallReply)).u64(uint64_t{1} << 62).raw("abc", 3);
    ::send(fd, piece.data().data(), piece.data().size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(fake.listening());
  const int port = fake.port();
  ListenerInfo li{"fake", "127.0.0.1", port, "00"};
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(appServerConnectString(li, "X", "Y").c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  Result r;
  EXPECT_EQ(call(h, r), RFC_FAILURE);
  EXPECT_EQ(ItFill(r.t[0].ithandle), 0u);
  RFC_ERROR_INFO info{};
  ASSERT_EQ(RfcLastError(&info), 0);
  EXPECT_STREQ(info.key, "RFC_ERROR_MEMORY_INSUFFICIENT");
  EXPECT_NE(std::string(info.message)
                .find("not enough memory for an answer of 4611686018427387904 bytes"),
            std::string::npos)
      << info.message;
  EXPECT_NE(RfcIsValidHandle(h), 0);  // the rest of the answer was never read
  RfcClose(h);
}

}  // namespace
