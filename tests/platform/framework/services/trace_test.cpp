/*
 * Exercises tracing from settings to output: masks are chosen per unit, cached in static blocks,
 * and lines go to a file, to observers and to a ring of recent lines. Settings, trace file and
 * ring are shared by the process, so the fixture gives each test its own file and afterwards
 * restores the default mask. Tests read results either from a TraceCapture, which must exist
 * before the lines are written, or from the file and the ring.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "osv1.h"
#include "trc1.h"
#include "test_util.h"

namespace {

using qvn::fwtest::ReadLines;
using qvn::fwtest::TempDir;

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  // The observer holds this object's address, so a capture must stay where it was created until it
  // is destroyed.
  TraceCapture() {
    id_ =
        qvn::fw::AddTraceObserver([this](const qvn::fw::TraceRecord& r) { records.push_back(r); });
  }
  // Runs before the members are destroyed, so no record can be added to a vector that is already
  // gone.
  ~TraceCapture() { qvn::fw::RemoveTraceObserver(id_); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
  }
  // Filled without a lock, which is enough because these tests write their lines from a single
  // thread.
  std::vector<qvn::fw::TraceRecord> records;

 private:
  int id_;
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { qvn::fw::SetTraceFile(dir_.file("agent.trc")); }
  void TearDown() override {
    qvn::fw::SetTraceFile("");
    ::unsetenv("QVN_FW_TRACE");
    // The same mask that a reload applies when QVN_FW_TRACE is unset, so later tests start from
    // the default.
    qvn::fw::SetTraceSpec("*=0x180");
  }
  TempDir dir_;
};

// An exact name beats a prefix, a longer prefix a shorter one, and "*" comes last; position
// matters only when the same name is given twice. For qvnbdc, "qvnb*" wins over "qvn*" wherever it
// stands. A unit that nothing matches gets 0.
TEST_F(TraceTest, FlagMasksFollowTheSettingsSyntax) {
  struct Case {
    const char* spec;
    const char* unit;
    unsigned want;
  } cases[] = {
      {"orq_data=0x1ff,*=0x80", "orq_data", 0x1ff},
      {"orq_data=0x1ff,*=0x80", "rfc_open", 0x80},
      {"orq_data=0x1ff", "rfc_open", 0},
      {"qvn*=0x40,*=1", "qvnbdc", 0x40},
      {"qvn*=0x40,*=1", "orq_data", 1},
      {"qvn*=0x40,qvnb*=0x8", "qvnbdc", 0x8},  // longer prefix wins
      {"qvnb*=0x8,qvn*=0x40", "qvnbdc", 0x8},  // whatever the order
      {"qvnbdc=2,qvn*=0x40", "qvnbdc", 2},     // exact name beats a prefix
      {"*=0x40,qvnbdc=2", "qvnbdc", 2},
      {"a=1 b=2;c=3", "c", 3},  // blanks and semicolons separate too
      {"a=1,a=5", "a", 5},      // later entry replaces
      {"a=010", "a", 8},        // C syntax: octal
      {"a=12", "a", 12},
      {"", "a", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_TRUE(qvn::fw::SetTraceSpec(c.spec, &error)) << c.spec << ": " << error;
    EXPECT_EQ(qvn::fw::GetTraceFlags(c.unit), c.want) << c.spec << " / " << c.unit;
  }
}

TEST_F(TraceTest, MalformedEntriesAreReportedAndTheOthersApply) {
  std::string error;
  // One bad entry makes the call return false, yet c=0x10 still takes effect. An empty value, an
  // empty name, a star inside a name, a negative number and a missing "=" are all refused.
  EXPECT_FALSE(qvn::fw::SetTraceSpec("a=,b=zz,=3,c=0x10,d*e=1,f=-1,g", &error));
  EXPECT_NE(error.find("\"b=zz\""), std::string::npos) << error;
  EXPECT_NE(error.find("\"d*e=1\""), std::string::npos) << error;
  EXPECT_NE(error.find("\"g\""), std::string::npos) << error;
  EXPECT_EQ(error.find("c=0x10"), std::string::npos) << error;
  EXPECT_EQ(qvn::fw::GetTraceFlags("c"), 0x10u);
  EXPECT_EQ(qvn::fw::GetTraceFlags("b"), 0u);
  // The stored settings list the accepted entries alone, which shows that "a=" and "f=-1" were
  // dropped as well.
  EXPECT_EQ(qvn::fw::TraceSpec(), "c=0x10");
}

TEST_F(TraceTest, SettingsComeFromTheEnvironmentWithAnErrorDefault) {
  ::setenv("QVN_FW_TRACE", "orq_data=0x1ff,*=0x80", 1);
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::GetTraceFlags("orq_data"), 0x1ffu);
  EXPECT_EQ(qvn::fw::GetTraceFlags("qvnmain"), 0x80u);
  ::unsetenv("QVN_FW_TRACE");
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::TraceSpec(), "*=0x180");
  EXPECT_EQ(qvn::fw::GetTraceFlags("anything"), 0x180u);
}

TEST_F(TraceTest, BlockNoticesAChangeMadeWhileRunning) {
  // Static, because the block keeps its cached mask and generation between calls.
  static TRC1_BLOCK block{"fwtest_unit", "Operation"};
  qvn::fw::SetTraceSpec("fwtest_unit=0x1");
  EXPECT_EQ(TRC1_Flags(&block), 0x1u);
  EXPECT_EQ(block.state.load() >> 32, TRC1_Generation());  // synced: fresh

  const unsigned before = TRC1_Generation();
  qvn::fw::SetTraceFlags("fwtest_unit", 0x41);  // what the client does
  // A change moves the generation on and leaves the blocks themselves untouched. The block finds
  // out by comparing its own number at the next TRC1_Flags.
  EXPECT_NE(TRC1_Generation(), before);
  EXPECT_NE(block.state.load() >> 32, TRC1_Generation());  // stale now
  EXPECT_EQ(TRC1_Flags(&block), 0x41u);                    // synced on next entry
  EXPECT_EQ(qvn::fw::GetTraceFlags("fwtest_unit"), 0x41u);

  // The block is stale again after this, but looking its unit up anew still finds the exact entry,
  // while a unit without one gets 0x4.
  qvn::fw::SetTraceFlags("*", 0x4);  // a fallback change keeps the exact entry
  EXPECT_EQ(TRC1_Flags(&block), 0x41u);
  static TRC1_BLOCK other{"fwtest_other"};
  EXPECT_EQ(TRC1_Flags(&other), 0x4u);

  bool listed = false;
  for (const auto& [unit, mask] : qvn::fw::TraceUnits())
    if (unit == "fwtest_unit") listed = (mask == 0x41u);
  EXPECT_TRUE(listed);
}

TEST_F(TraceTest, PrintfWritesWholeLines) {
  static TRC1_BLOCK block{"orq_data", "orq_data"};
  TraceCapture cap;
  TRC1_Printf(&block, 120, "FilterInfo->columnName <%s>\n", "PERIODEND");
  // A newline inside the text splits it into two records, whereas the one ending the first call
  // adds no empty line. Three calls therefore give four records.
  TRC1_Printf(&block, 121, "two\nlines");
  TRC1_Printf(&block, 122, "%s", "");
  ASSERT_EQ(cap.Texts(),
            (std::vector<std::string>{"FilterInfo->columnName <PERIODEND>", "two", "lines", ""}));
  EXPECT_EQ(cap.records[0].unit, "orq_data");
  EXPECT_EQ(cap.records[0].operation, "orq_data");
  EXPECT_EQ(cap.records[0].line, 120);
  // Both halves of the split text carry consecutive numbers.
  EXPECT_EQ(cap.records[2].seq, cap.records[1].seq + 1);

  const auto lines = ReadLines(dir_.file("agent.trc"));
  ASSERT_EQ(lines.size(), 4u);
  int lineNo = 0;
  EXPECT_EQ(qvn::fwtest::TraceText(lines[0], "orq_data.orq_data", &lineNo),
            "FilterInfo->columnName <PERIODEND>")
      << lines[0];
  EXPECT_EQ(lineNo, 120);
  EXPECT_EQ(qvn::fwtest::TraceText(lines[3], "orq_data.orq_data"), "") << lines[3];
}

TEST_F(TraceTest, LongLinesAreNotCut) {
  static TRC1_BLOCK block{"fwtest_long"};
  TraceCapture cap;
  const std::string big(3000, 'x');
  // The closing bar is the 3001st character, so its arrival proves that the end of the text was
  // not cut off.
  TRC1_Printf(&block, TRC1_POS, "%s|", big.c_str());
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].text, big + "|");
}

// The recent lines are kept in slots reused once the ring is full: after it
// has wrapped (twice), it still hands out the newest lines whole and in order,
// short ones after long ones included.
TEST_F(TraceTest, RecentLinesStayWholeAndInOrderOnceTheRingWraps) {
  static TRC1_BLOCK block{"fwtest_ring"};
  qvn::fw::SetTraceFile("");
  // Every third text is 40 to 89 letters longer than its number and the others add a single one.
  // Remains of a long line in a reused slot would thus show up behind a short one.
  const auto text = [](int i) {
    return std::to_string(i) + (i % 3 == 0 ? std::string(40 + i % 50, 'L') : "s");
  };
  const auto before = qvn::fw::RecentTrace();
  // Earlier tests may have left lines in the ring, so positions are counted from the newest number
  // already there.
  const std::uint64_t start = before.empty() ? 0 : before.back().seq;
  const int total = 4500;
  for (int i = 0; i < total; ++i) TRC1_Printf(&block, 1, "%s", text(i).c_str());
  const auto recent = qvn::fw::RecentTrace(start);
  ASSERT_FALSE(recent.empty());
  // Fewer lines than were written means the oldest have been overwritten, so the wrap really took
  // place.
  ASSERT_LT(recent.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(recent.back().seq, start + total);
  // Index of the oldest line still held: if 1000 of the 4500 were left, it would be 3500, with
  // sequence number start + 3501.
  const int first = total - static_cast<int>(recent.size());
  for (std::size_t k = 0; k < recent.size(); ++k) {
    ASSERT_EQ(recent[k].seq, start + static_cast<std::uint64_t>(first) + k + 1) << k;
    ASSERT_EQ(recent[k].text, text(first + static_cast<int>(k))) << k;
  }
  // Only what came after a given line.
  const auto tail = qvn::fw::RecentTrace(start + total - 2);
  // The given number itself is excluded: after start + 4498 come start + 4499 and start + 4500,
  // which are texts 4498 and 4499.
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].text, text(total - 2));
  EXPECT_EQ(tail[1].text, text(total - 1));
}

TEST_F(TraceTest, EventsMarkEntryAndExit) {
  static TRC1_BLOCK block{"qvnbdc", "TakeSample"};
  TraceCapture cap;
  TRC1_Event(&block, 10, TRC1_ENTRY);
  // The result value appears in the text for this kind of event; plain entry and exit carry none.
  TRC1_Event(&block, 20, TRC1_EXIT_RESULT, -304);
  TRC1_Event(&block, 30, TRC1_EXIT);
  EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"Entry", "Exit, result -304", "Exit"}));
}

TEST_F(TraceTest, DumpShowsOffsetsHexAndCharacters) {
  static TRC1_BLOCK block{"qvnoutput"};
  TraceCapture cap;
  // 20 bytes fill one row of 16 and leave 4 for a second at offset 0x10. The last four have no
  // printable character and must appear as dots.
  const unsigned char data[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G',  'H',  'I',  'J',
                                'K', 'L', 'M', 'N', 'O', 'P', 0x00, 0x01, 0xff, 0x7f};
  TRC1_Dump(&block, 5, data, sizeof data, "value");
  // Without a title the dump begins directly with its first row; with a size of 0 a single line
  // says there is no data.
  TRC1_Dump(&block, 6, data, 3, nullptr);
  TRC1_Dump(&block, 7, data, 0, nullptr);
  // A missing byte takes three columns, two digits and a blank, so 12 absent bytes need 36 blanks
  // to keep the character column aligned.
  const std::string pad(12 * 3, ' ');
  EXPECT_EQ(cap.Texts(),
            (std::vector<std::string>{
                "value",
                "  +0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|",
                "  +0010  00 01 ff 7f " + pad + " |....|",
                "  +0000  41 42 43 " + std::string(13 * 3, ' ') + " |ABC|",
                "  (no data)",
            }));
}

TEST_F(TraceTest, TraceFileComesFromTheEnvironment) {
  const std::string path = dir_.file("env.trc");
  ::setenv("QVN_FW_TRACEFILE", path.c_str(), 1);
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::TraceFilePath(), path);
  static TRC1_BLOCK block{"fwtest_env"};
  TRC1_Printf(&block, 1, "hello");
  // The fixture's own file is agent.trc, so finding the line here shows that the reload switched
  // files.
  EXPECT_EQ(ReadLines(path).size(), 1u);
  // Unset: the agent's directory, and without one no file at all (never the
  // working directory).
  ::unsetenv("QVN_FW_TRACEFILE");
  ::setenv("QVN_AGENTPATH", dir_.path().c_str(), 1);
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::TraceFilePath(), dir_.file("qvnagent.trc"));
  ::unsetenv("QVN_AGENTPATH");
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::TraceFilePath(), "");
}

// A newline is added only where the text lacks one, so the second line does not end up followed by
// an empty one.
TEST_F(TraceTest, StdoutLineIsWrittenWhole) {
  testing::internal::CaptureStdout();
  qvn::fw::WriteStdoutLine("1240305140709 QVN0226  orq_data: Error.");
  qvn::fw::WriteStdoutLine("already ended\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1240305140709 QVN0226  orq_data: Error.\nalready ended\n");
}

TEST_F(TraceTest, ObserverRemovedSeesNothingMore) {
  static TRC1_BLOCK block{"fwtest_obs"};
  std::vector<std::string> seen;
  const int id =
      qvn::fw::AddTraceObserver([&](const qvn::fw::TraceRecord& r) { seen.push_back(r.text); });
  TRC1_Printf(&block, 1, "one");
  qvn::fw::RemoveTraceObserver(id);
  TRC1_Printf(&block, 2, "two");
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  // The ring is filled whether or not an observer is registered, so "two" is still found there.
  const auto recent = qvn::fw::RecentTrace();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().text, "two");
}

}  // namespace
