// Runs vn_xa as a process in a home directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vnxa_test {

struct Result {
  std::string out;
  std::string err;
  int code = -1;  // exit status; -1 when the process did not exit normally
};

// How one run is started.
struct Options {
  std::string input;                                      // standard input
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  long fileSizeLimit = -1;                                // RLIMIT_FSIZE in bytes
  bool asNobody = false;                                  // drop to uid/gid 65534 (when root)
  int umask = -1;
  std::string cwd;  // working directory ("" the test's)
};

// A fresh framework home: <dir>/home/ with config/ and bin/VarnellConfig (the
// stand-in command, which records its arguments in <dir>/record).
class VnXaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Result run(const std::vector<std::string>& args, const Options& options = Options());
  Result run(const std::vector<std::string>& args, const std::string& input) {
    Options o;
    o.input = input;
    return run(args, o);
  }

  // Whether uid 65534 can reach the scratch directory (Options::asNobody runs
  // a copy of vn_xa placed there).
  bool nobodyCanEnterScratch() const;

  std::string configDir() const { return home_ + "config/"; }
  std::string tmpFile(const std::string& instance) const {
    return configDir() + ".vn_" + instance + ".tmp";
  }
  std::string dplyFile(const std::string& instance) const {
    return configDir() + "vn_" + instance + ".dply";
  }
  // The text with {home} and {config} replaced by the directories.
  std::string expand(std::string text) const;

  static std::string readFile(const std::string& path);
  static void writeFile(const std::string& path, const std::string& text, int mode = 0644);
  static int fileMode(const std::string& path);    // -1 when missing
  std::vector<std::string> configEntries() const;  // names in config/, sorted
  std::string record() const { return readFile(dir_ + "/record"); }
  std::string trace() const { return readFile(dir_ + "/trace"); }

  std::string nobodysProgram();  // vn_xa copied into the scratch directory

  qvn::testing::ScratchDir scratch_{"vn_xa-test"};
  std::string dir_;   // without a trailing "/"
  std::string home_;  // with a trailing "/"
};

// The whole content of a file ("" when missing).
std::string fileText(const std::string& path);

// The stream of the main example: an instance P02 with client, host, system
// number, user, password and language.
extern const char* const kMainStream;

}  // namespace vnxa_test
