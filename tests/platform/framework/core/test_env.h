// Keeps the framework's files out of the build tree and gives each test a
// scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "plosk_log.h"
#include "trc1.h"
#include "tunms.h"

class FwQuietEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qvn::fw::SetLogFile("");
    qvn::fw::SetTraceFile("");
    qvn::fw::SetMessageFile(std::string());
  }
};

inline ::testing::Environment* const kFwQuietEnv =
    ::testing::AddGlobalTestEnvironment(new FwQuietEnvironment);

// A fresh directory under the system's temporary directory, removed again.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fwcore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
