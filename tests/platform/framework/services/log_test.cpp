/*
 * Checks that each PLOSK_insert_log call reaches the log file, the entries kept in memory and the
 * registered observers. The fixture points the log at a file in a fresh directory, and the tests
 * read that file back line by line or ask RecentLog. The log path and the recent entries belong to
 * the process, not to a test, so the fixture resets the path and a test that counts entries first
 * notes where it starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "osv1.h"
#include "plosk_log.h"
#include "test_util.h"

namespace {

using qvn::fwtest::ReadLines;
using qvn::fwtest::TempDir;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { qvn::fw::SetLogFile(dir_.file("agent.log")); }
  // Runs before dir_ is destroyed, so the log has left the directory by the time it is removed.
  void TearDown() override { qvn::fw::SetLogFile(""); }
  TempDir dir_;
};

TEST_F(LogTest, AppendsOneWholeLinePerEntry) {
  PLOSK_insert_log("QVN5200I", "Agent started.", "Kelto-Agent");
  PLOSK_insert_log("QVN5000E", "first line\nsecond line\r\nthird", "Kelto-Agent");
  PLOSK_insert_log(nullptr, nullptr, nullptr);
  const auto lines = ReadLines(dir_.file("agent.log"));
  ASSERT_EQ(lines.size(), 3u);
  using qvn::fwtest::AfterTime;
  EXPECT_EQ(AfterTime(lines[0]), "QVN5200I Kelto-Agent: Agent started.") << lines[0];
  // Each line-break character becomes one blank, so the \r\n before "third" leaves two.
  EXPECT_EQ(AfterTime(lines[1]), "QVN5000E Kelto-Agent: first line second line  third") << lines[1];
  // Null arguments count as empty text, which leaves just the separators between id, origin and
  // text.
  EXPECT_EQ(AfterTime(lines[2]), " : ") << lines[2];
}

TEST_F(LogTest, AppendsToAnExistingFile) {
  qvn::fwtest::WriteFile(dir_.file("agent.log"), "earlier line\n");
  PLOSK_insert_log("QVN5201I", "again", "Kelto-Agent");
  const auto lines = ReadLines(dir_.file("agent.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(LogTest, ObserverAndRecentEntriesSeeEveryEntry) {
  std::vector<qvn::fw::LogEntry> seen;
  const int id = qvn::fw::AddLogObserver([&](const qvn::fw::LogEntry& e) { seen.push_back(e); });
  // Entries of earlier tests may still be in memory, so remember the last sequence number;
  // RecentLog(start) then returns only the later ones.
  const auto start = qvn::fw::RecentLog().empty() ? 0 : qvn::fw::RecentLog().back().seq;
  PLOSK_insert_log("QVN5200I", "Agent started.", "Kelto-Agent");
  PLOSK_insert_log("QVN5001E", "no connection", "Kelto-Agent");
  qvn::fw::RemoveLogObserver(id);
  PLOSK_insert_log("QVN5002E", "after removal", "Kelto-Agent");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "QVN5200I");
  EXPECT_EQ(seen[0].text, "Agent started.");
  EXPECT_EQ(seen[0].origin, "Kelto-Agent");
  EXPECT_EQ(seen[0].timestamp.size(), 16u);
  EXPECT_EQ(seen[1].seq, seen[0].seq + 1);

  const auto recent = qvn::fw::RecentLog(start);
  // Three here against two in seen: the entry logged after the observer was removed is still
  // recorded.
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[2].text, "after removal");
  EXPECT_EQ(qvn::fw::RecentLog(recent[1].seq).size(), 1u);
  // The second argument caps the count: one of the three entries comes back.
  EXPECT_EQ(qvn::fw::RecentLog(start, 1).size(), 1u);
}

TEST_F(LogTest, LocationComesFromTheEnvironment) {
  const std::string path = dir_.file("from-env.log");
  ::setenv("QVN_FW_LOGFILE", path.c_str(), 1);
  // Takes the path from the environment in place of the one SetUp gave.
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::LogFilePath(), path);
  PLOSK_insert_log("QVN5200I", "Agent started.", "Kelto-Agent");
  EXPECT_EQ(ReadLines(path).size(), 1u);

  ::setenv("QVN_FW_LOGFILE", "", 1);  // empty: no file
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::LogFilePath(), "");
  PLOSK_insert_log("QVN5200I", "not written", "Kelto-Agent");
  EXPECT_EQ(ReadLines(path).size(), 1u);

  ::unsetenv("QVN_FW_LOGFILE");
  ::setenv("QVN_AGENTPATH", dir_.path().c_str(), 1);
  qvn::fw::ReloadServiceSettings();
  // Without QVN_FW_LOGFILE the path is qvnagent.log under QVN_AGENTPATH; with neither set, as
  // below, there is none.
  EXPECT_EQ(qvn::fw::LogFilePath(), dir_.file("qvnagent.log"));
  ::unsetenv("QVN_AGENTPATH");
  qvn::fw::ReloadServiceSettings();
  EXPECT_EQ(qvn::fw::LogFilePath(), "");
}

TEST_F(LogTest, UnwritableLocationDoesNotFailTheCaller) {
  qvn::fw::SetLogFile(dir_.file("no-such-dir/agent.log"));
  PLOSK_insert_log("QVN5200I", "kept in memory", "Kelto-Agent");
  EXPECT_EQ(qvn::fw::RecentLog().back().text, "kept in memory");
}

}  // namespace
