// Fixture files of the simulated system.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "scratch_dir.h"

using namespace qvn::sapsim;

namespace {

// The name is the same on each call, so a second text in the same directory replaces the first.
// The unnamed stream is closed at the end of its statement, which puts the text on disk before the
// path is returned.
std::string writeTemp(const qvn::testing::ScratchDir& dir, const std::string& text) {
  const std::string name = dir.file("sys.txt");
  std::ofstream(name) << text;
  return name;
}

TEST(Fixtures, DemoSystemLoadsCleanly) {
  SystemConfig cfg;
  std::vector<std::string> errors;
  ASSERT_TRUE(loadFixtureDir(defaultFixtureDir(), cfg, errors));
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(cfg.sid, "DEV");
  ASSERT_EQ(cfg.servers.size(), 3u);
  EXPECT_EQ(cfg.servers[1].host, "127.0.0.2");
  ASSERT_NE(cfg.group("PUBLIC"), nullptr);
  ASSERT_NE(cfg.user("demo"), nullptr);
  EXPECT_TRUE(cfg.user("LOCKEDU")->locked);
  int central = 0, groups = 0;
  for (const auto& h : cfg.hosts) {
    // rfind with position 0 tests for a prefix; the boolean result adds 0 or 1 to the count.
    central += h.product.rfind("ST", 0) == 0;
    groups += h.name.find(":Grp") != std::string::npos;
  }
  EXPECT_EQ(central, 1);
  EXPECT_EQ(groups, 1);
}

TEST(Fixtures, MalformedLinesAreReportedWithFileAndLineAndSkipped) {
  const qvn::testing::ScratchDir dir("sapsimcfg");
  const std::string text =
      "# comment\n"
      "server name=a host=127.0.0.1 port=3300 sysnr=00\n"
      "server name=b host=10.0.0.1 port=3300\n"    // 3: not loopback
      "server name=c host=127.0.0.1 port=99999\n"  // 4: bad port
      "user name=U1 password=\"with blank\" clients=001\n"
      "user name=U2 password=\"unterminated\n"  // 6
      "bogus x=1\n"                             // 7
      "group name=G servers=a,zz\n"             // 8: unknown server
      "group name=G2 servers=a\n"
      "user name=U3 password=p color=red\n"  // 10: unknown key
      "host name=DEV-SYS product=TOOLONG\n"  // 11: too wide
      "\n"
      "   \n"
      "system sid=QAS clients=000,12\n";  // 14: bad client
  const std::string path = writeTemp(dir, text);
  SystemConfig cfg;
  std::vector<std::string> errors;
  // Loading still succeeds with eight bad lines in the file: they end up in `errors`, and the good
  // ones take effect.
  ASSERT_TRUE(loadFixtureFile(path, cfg, errors));
  std::vector<int> lines;
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind(path + ":", 0), 0u) << e;
    // Skips the path and its colon and reads the digits up to the first other character, which
    // yields the line number.
    lines.push_back(std::stoi(e.substr(path.size() + 1)));
  }
  EXPECT_EQ(lines, (std::vector<int>{3, 4, 6, 7, 8, 10, 11, 14}));
  EXPECT_NE(errors[0].find("loopback"), std::string::npos);
  EXPECT_NE(errors[2].find("PASSWORD"), std::string::npos);
  EXPECT_NE(errors[5].find("COLOR"), std::string::npos);
  ASSERT_EQ(cfg.servers.size(), 1u);
  ASSERT_NE(cfg.user("U1"), nullptr);
  EXPECT_EQ(cfg.user("U1")->password, "with blank");
  EXPECT_NE(cfg.group("G2"), nullptr);
  // One unknown member rejects the whole group instead of just being left out; G2, which names
  // only the known server, is kept.
  EXPECT_EQ(cfg.group("G"), nullptr);
  EXPECT_EQ(cfg.sid, "DEV");  // the bad system line changed nothing
}

TEST(Fixtures, MissingDirectoryIsAnError) {
  SystemConfig cfg;
  std::vector<std::string> errors;
  // Unlike bad lines, a directory that cannot be read makes the load itself fail, with one error
  // naming the path.
  EXPECT_FALSE(loadFixtureDir("/nonexistent/sapsim", cfg, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("/nonexistent/sapsim"), std::string::npos);
}

}  // namespace
