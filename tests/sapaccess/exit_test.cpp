// Conditions that end the process: a module with five import parameters
// (-304), a result structure of 200 fields (-305), a fatal library error
// (-911). Exit codes are seen modulo 256.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "scheduler.h"
#include "scratch_dir.h"
#include "sim_support.h"

using namespace sapaccess_test;

namespace {

class ProcessExit : public SimTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SimTest::SetUp();
    jobs.install(sap);
  }
  JobsModule jobs;
};

int exitStatus(int code) { return code & 0xff; }

TEST_F(ProcessExit, FiveImportParametersEndTheProcessWith304) {
  sap.control("meta params5 /VANTOR/ORQ_JOBS");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);              // what the process prints goes where the death test looks
        env.set("QVNTRACE", "1");  // echo the error line
        int rc;
        readHosts(&rc);
        readJobs(&rc);
      },
      ::testing::ExitedWithCode(exitStatus(-304)),
      "QVN0227  orq_data: Function module /VANTOR/ORQ_JOBS has too many parameters - 4\\.");
  EXPECT_EQ(exitStatus(-304), 208);
}

TEST_F(ProcessExit, TwoHundredFieldsEndTheProcessWith305) {
  sap.control("meta fields /VANTOR/ORQ_MAP 200");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        env.set("QVNTRACE", "1");
        int rc;
        readHosts(&rc);
      },
      ::testing::ExitedWithCode(exitStatus(-305)),
      "QVN0241  orq_data: Table /VANTOR/ORQ_MAP has too many fields - 200\\.");
}

TEST_F(ProcessExit, AFatalLibraryErrorEndsTheProcessWith911) {
  sap.control("fatal call /VANTOR/ORQ_JOBS");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        env.set("QVNTRACE", "1");
        int rc;
        readHosts(&rc);
        readJobs(&rc);
      },
      ::testing::ExitedWithCode(exitStatus(-911)),
      "QVN0911  errmsg: -911 \\*\\*\\* Failure on call to Fatal RFC error - program ending ");
}

TEST_F(ProcessExit, TheExitTraceIsWrittenUnderFlag0x100) {
  sap.control("meta params5 /VANTOR/ORQ_JOBS");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        qvn::fw::SetTraceFile("-");
        qvn::fw::SetTraceSpec("*=0x100");
        int rc;
        readHosts(&rc);
        readJobs(&rc);
      },
      ::testing::ExitedWithCode(208), "Process terminating with exit code -304");
}

// The client port's token does not outlive an agent that ends at once: a
// token left behind would let the owner's qvnclient trust whoever takes the
// port next.
TEST(FatalExitFiles, AFatalExitTakesTheClientPortsTokenAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run of the test in the child must use the parent's directory: the
  // parent looks for the token where the child's agent put it.
  const auto scratch =
      qvn::testing::ScratchDir::SharedWithDeathTestChild("QVN_EXIT_TEST_DIR", "qvn_exit_test");
  ASSERT_FALSE(scratch.path().empty());
  const std::string token = scratch.file("agent.token");
  ::setenv("QVN_FW_TOKENFILE", token.c_str(), 1);
  ::setenv("QVN_FW_PORT", "0", 1);
  EXPECT_EXIT(
      {
        qvn::fwcore::Scheduler scheduler{2};
        qvn::fwcore::Server server(&scheduler);
        std::string error;
        if (!server.start(&error) || ::access(token.c_str(), F_OK) != 0) std::_Exit(1);
        qvn_fatal_exit(9);
      },
      ::testing::ExitedWithCode(9), "");
  ::unsetenv("QVN_FW_TOKENFILE");
  ::unsetenv("QVN_FW_PORT");
  EXPECT_NE(::access(token.c_str(), F_OK), 0);
}

}  // namespace
