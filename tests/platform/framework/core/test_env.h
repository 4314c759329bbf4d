// Keeps the framework's files out of the build tree and gives each test a
// scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "plosk_log.h"
#include "scratch_dir.h"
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
using ScratchDir = ::qvn::testing::ScratchDir;

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
