// Keeps the framework's files out of the build tree and gives each test a
// scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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
