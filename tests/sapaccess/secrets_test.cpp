// No password, in any form, reaches a log line, trace line, operator message,
// error dump, standard output, the RFC library's trace files or the
// simulator's journal, at any trace level.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch_dir.h"
#include "sim_support.h"

using namespace sapaccess_test;

namespace {

// Runs one sequence of failing and successful logons, reads and an execute call against the
// simulator, once for each set of trace flags. The library's files go to a directory of their own
// per run. Afterwards these files, the captured output, the journal and the agent messages are
// joined into one text and searched for every spelling of the passwords.
class Secrets : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    jobs.install(sap);
  }
  // A file that cannot be opened gives an empty string, not an error, so callers must check that
  // they got something.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string readDir(const std::string& dir) {
    std::string all;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") all += readFile(dir + "/" + name);
      }
      ::closedir(d);
    }
    return all;
  }
  JobsModule jobs;
};

TEST_F(Secrets, NoPasswordInAnyOutputAtAnyTraceLevel) {
  const std::vector<std::string> secrets = {"Demo2Pass", "DEMO2PASS", "demo2pass", "Wr0ngSecret",
                                            "WR0NGSECRET"};
  const qvn::testing::ScratchDir scratch("qvn_secrets");
  const std::string& base = scratch.path();
  // The password file lies in the base directory, above the per-run directories, because
  // readDir(dir) would otherwise pick up the password from its own source.
  std::ofstream(base + "/QVN.PWD") << "Demo2Pass\n";
  ::chmod((base + "/QVN.PWD").c_str(), 0600);
  for (unsigned flags : {0x0u, 0x01u, 0x08u, 0x10u, 0x80u, 0x100u, 0x1ffu, 0xffffffffu}) {
    SCOPED_TRACE(flags);
    std::string dir = base + "/" + std::to_string(flags);
    ::mkdir(dir.c_str(), 0700);
    qvn_sapaccess_reset_for_tests();
    sap.control("reset");
    env.set("QVNTRACE", "3");
    env.set("SAPTRACE", "1");
    env.set("RFC_TRACE_DIR", dir);
    Capture cap(flags);
    qvn::fw::SetTraceFile(dir + "/agent.trc");
    qvn::fw::SetMessageFile(dir + "/messages.txt");
    qvn::fw::SetLogFile(dir + "/agent.log");
    testing::internal::CaptureStdout();

    int rc;
    env.set("SAPPASSWORD", "Wr0ngSecret");
    readHosts(&rc);  // every attempt fails, upper-case pass included
    EXPECT_EQ(rc, -300);
    // The password now comes from QVN.PWD in that directory, and the 1 expected below means that
    // the rows were read to their end.
    env.set("SAPPASSWORD", "FILE(" + base + ")");
    readHosts(&rc);
    EXPECT_EQ(rc, 1);
    readJobs(&rc);
    EXPECT_EQ(rc, 1);
    // Only the next call fails, which gives -301, a failed call, as opposed to the -300 of a
    // failed logon.
    sap.control("fail /VANTOR/ORQ_JOBS 3 SYSTEM_FAILURE times=1");
    readJobs(&rc);
    EXPECT_EQ(rc, -301);
    sap.control("verify fail");
    env.set("SAPPASSWORD", "Demo2Pass");
    readHosts(&rc);  // a new connection that fails verification: the failure dump
    EXPECT_EQ(rc, -300);
    sap.control("reset");
    char row[256], retcode[] = "0012";
    orq_execute("/VANTOR/ORQ_EXECUTE", row, 256, nullptr, "Z", nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, retcode);

    std::string stdoutText = testing::internal::GetCapturedStdout();
    qvn::fw::SetTraceFile("");
    qvn::fw::SetMessageFile(std::string());
    qvn::fw::SetLogFile("");
    std::string outputs = cap.all() + stdoutText + readDir(dir) + sap.journal().text() +
                          agent_message[0].text + agent_message[1].text;
    // With flags set the trace file must hold something; otherwise the search below could pass on
    // missing output.
    EXPECT_FALSE(readFile(dir + "/agent.trc").empty() && flags != 0);
    for (const auto& s : secrets) EXPECT_EQ(outputs.find(s), std::string::npos) << s;
    EXPECT_NE(outputs.find("*********"), std::string::npos) << "the masked connect string is there";
  }
}

}  // namespace
