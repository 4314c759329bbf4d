// The service's status reports for start, stop, shutdown and each failure,
// against the simulated control manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service_core.h"
#include "sim_scm.h"

namespace qvn::win {

// gtest finds this printer through the record's own namespace, so it stays outside the unnamed
// one. Without it a failed comparison shows the raw bytes of the record.
void PrintTo(const ServiceStatusRecord& r, std::ostream* os) {
  *os << "{state " << r.currentState << ", accepts " << r.controlsAccepted << ", win32 "
      << r.win32ExitCode << ", specific " << r.serviceSpecificExitCode << ", cp " << r.checkPoint
      << ", hint " << r.waitHint << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProcessExit;
using testing::SimulatedScm;

// Builds an expected report. The arguments run state, checkpoint, hint, then the two codes, while
// the braces follow the field order of the record. Stop and shutdown are accepted only in the
// running state, so each comparison also checks that pending and stopped reports accept no
// controls.
ServiceStatusRecord Report(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint,
                           std::uint32_t win32 = 0, std::uint32_t specific = 0) {
  return {kServiceWin32OwnProcess,
          state,
          state == kServiceRunning ? kAcceptStopAndShutdown : 0u,
          win32,
          specific,
          checkPoint,
          waitHint};
}

// Keeps the log as one string, a line per call, each starting with "E " or "T" and the flag in
// decimal. The mutex is needed because the service thread and the test's thread both write here.
struct RecordingLog : ServiceLog {
  std::mutex mutex;
  std::string text;
  void Error(const std::string& line) override { Add("E " + line); }
  void Trace(unsigned flag, const std::string& line) override {
    Add("T" + std::to_string(flag) + " " + line);
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    text += line + "\n";
  }
  // The lines that begin with `kind` ("E ", "T64 ", ...), in order.
  std::string Lines(const std::string& kind) {
    std::lock_guard<std::mutex> hold(mutex);
    std::string picked;
    for (size_t at = 0; at < text.size();) {
      // Add ends each line with a newline, so find succeeds here. With "E a\nT64 b\n" the first
      // end is 4, where the second line starts.
      const size_t end = text.find('\n', at) + 1;
      if (text.compare(at, kind.size(), kind) == 0) picked += text.substr(at, end - at);
      at = end;
    }
    return picked;
  }
  // How many flag-0x40 lines begin with "<function>: <what>".
  int Count(const std::string& function, const std::string& what) {
    // Flag 0x40 is 64 in decimal, hence "T64 ". This is a prefix match: "entry" also counts
    // "entry, control 1", and "entry, control 1" would count control 10 too.
    const std::string lines = Lines("T64 " + function + ": " + what);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  }
};

// Every function of the service whose entry is recorded records its exit as
// often.
void ExpectBalanced(RecordingLog& log) {
  // Call this after Join, since a function still running has its entry line but not yet its exit
  // line.
  for (const char* function : {"ServiceMain", "ServiceCtrlHandler", "SendStatusToSCM",
                               "InitService", "TerminateService", "MessageFromSystem"})
    EXPECT_EQ(log.Count(function, "entry"), log.Count(function, "exit")) << function << "\n"
                                                                         << log.text;
}

// The agent: runs until stopped (or, with `endsByItself`, returns at once).
struct FakeAgent {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool release = true;  // the run returns once stopped
  // Atomic because the tests read these counts without taking the mutex.
  std::atomic<int> runs{0}, stops{0};
  int result = 0;
  bool endsByItself = false;

  AgentHooks Hooks() {
    // The first hook is the run, the second the stop. Both hold a pointer to this object, so it
    // must outlive the core that gets them.
    return {[this] {
              ++runs;
              if (endsByItself) return result;
              std::unique_lock<std::mutex> hold(mutex);
              // A stop that comes before this wait is not lost, because `stopped` stays set. With
              // `release` false the run goes on after the stop until Release is called.
              changed.wait(hold, [&] { return stopped && release; });
              return result;
            },
            [this] {
              ++stops;
              std::lock_guard<std::mutex> hold(mutex);
              stopped = true;
              changed.notify_all();
            }};
  }
  // Ends the run even when no stop was sent, and leaves the `stops` count as it is.
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    stopped = release = true;
    changed.notify_all();
  }
};

// Runs the service on its own thread while the test's thread plays the control manager through
// Control. The simulator, agent, log and lock are declared before the core that uses them, so they
// are destroyed after it.
class ServiceCoreTest : public ::testing::Test {
 protected:
  SimulatedScm scm;
  FakeAgent agent;
  RecordingLog log;
  std::mutex serviceLock;
  std::unique_ptr<ServiceCore> core;
  std::thread serviceThread;
  // Stays ~0u unless the simulated ExitProcess is thrown on the service thread. Read it after
  // Join.
  std::atomic<std::uint32_t> serviceExit{~0u};

  // Error numbers and agent settings must be set before this call, as the service thread reads
  // them without a common lock.
  void Start(ServiceTiming timing = {}) {
    core = std::make_unique<ServiceCore>(scm, agent.Hooks(), log, serviceLock, timing);
    serviceThread = std::thread([this] {
      // An exception that leaves a std::thread ends the whole test program, so the simulated
      // process exit is caught here and kept as a code.
      try {
        core->ServiceMain();
      } catch (const ProcessExit& e) {
        serviceExit = e.code;
      }
    });
  }
  void Join() {
    if (serviceThread.joinable()) serviceThread.join();
  }
  // Also cleans up after a test that left the service running or returned early from a failed
  // ASSERT. The agent and the stop event are released before the joins, which would otherwise wait
  // forever.
  void TearDown() override {
    agent.Release();
    scm.SetStopEvent();
    Join();
    scm.JoinAll();
  }
};

// The normal life of the service: two start reports with rising checkpoints, running with
// checkpoint 0, two stop reports, stopped. The agent ends on the stop, so no further waiting
// reports are expected after stop checkpoint 2.
TEST_F(ServiceCoreTest, StartAndStop) {
  Start();
  ASSERT_TRUE(scm.WaitForState(kServiceRunning));
  core->Control(kControlStop);
  Join();
  EXPECT_EQ(scm.registeredName, "qvnagent");
  EXPECT_THAT(
      scm.Reports(),
      ElementsAre(Report(kServiceStartPending, 1, 2000), Report(kServiceStartPending, 2, 5000),
                  Report(kServiceRunning, 0, 0), Report(kServiceStopPending, 1, 1000),
                  Report(kServiceStopPending, 2, 0), Report(kServiceStopped, 0, 0)));
  EXPECT_EQ(agent.runs, 1);
  EXPECT_EQ(agent.stops, 1);
  EXPECT_EQ(scm.OpenThreadHandles(), 0) << "agent and stop thread handles are closed";
  EXPECT_FALSE(scm.EventOpen());
}

TEST_F(ServiceCoreTest, StartAndStopRecordEntryAndExitOfEachStep) {
  Start();
  ASSERT_TRUE(scm.WaitForState(kServiceRunning));
  core->Control(kControlStop);
  Join();
  EXPECT_EQ(log.Count("ServiceMain", "entry"), 1);
  EXPECT_EQ(log.Count("InitService", "entry"), 1);
  EXPECT_EQ(log.Count("ServiceCtrlHandler", "entry, control 1"), 1);
  // Two start-pending, one running, two stop-pending and one stopped report make 6.
  EXPECT_EQ(log.Count("SendStatusToSCM", "entry"), 6) << "one per report";
  EXPECT_EQ(log.Count("TerminateService", "entry, win32 exit code 0"), 1);
  ExpectBalanced(log);
}

TEST_F(ServiceCoreTest, StopWaitsBoundedForTheAgentWithRisingCheckpoints) {
  agent.release = false;  // the agent does not end on the stop
  Start({/*stopWaitMs=*/50, /*stopStepMs=*/10});
  ASSERT_TRUE(scm.WaitForState(kServiceRunning));
  core->Control(kControlStop);
  // The agent is still running at this point, so reaching the stopped state shows that the wait
  // has a limit. If it had none, this would fail after 10 s.
  ASSERT_TRUE(scm.WaitForState(kServiceStopped));
  Join();
  const auto reports = scm.Reports();
  // Three reports up to running, two on the stop, 50 / 10 = 5 while waiting and the stopped one
  // make 11. The five waiting reports are at index 5 to 9 and carry checkpoints 3 to 7.
  ASSERT_EQ(reports.size(), 11u);
  for (std::uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(reports[5 + i], Report(kServiceStopPending, 3 + i, 20)) << i;
  EXPECT_EQ(reports.back(), Report(kServiceStopped, 0, 0));
}

// No control is sent here. The service goes from running to stopped without a stop-pending report,
// with 1066 as the win32 code and the agent's 7 as the specific code.
TEST_F(ServiceCoreTest, AgentEndingByItselfStopsWithItsResultAsServiceError) {
  agent.endsByItself = true;
  agent.result = 7;
  Start();
  ASSERT_TRUE(scm.WaitForState(kServiceStopped));
  Join();
  EXPECT_THAT(
      scm.Reports(),
      ElementsAre(Report(kServiceStartPending, 1, 2000), Report(kServiceStartPending, 2, 5000),
                  Report(kServiceRunning, 0, 0), Report(kServiceStopped, 0, 0, 1066, 7)));
  EXPECT_EQ(agent.stops, 0);
  EXPECT_EQ(scm.OpenThreadHandles(), 0);
}

TEST_F(ServiceCoreTest, ShutdownReportsStoppedAndEndsTheProcess) {
  Start();
  ASSERT_TRUE(scm.WaitForState(kServiceRunning));
  std::uint32_t code = ~0u;
  try {
    // Control runs on the test's thread, so the simulated process exit is caught here and not in
    // Start. The service thread is still waiting and is ended by TearDown.
    core->Control(kControlShutdown);
  } catch (const ProcessExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(scm.Reports().back(), Report(kServiceStopped, 0, 0));
  EXPECT_EQ(agent.stops, 0) << "neither the connection nor the framework is stopped";
  EXPECT_EQ(log.Count("ServiceCtrlHandler", "entry, control 5"), 1);
  EXPECT_EQ(log.Count("ServiceCtrlHandler", "exit"), 1) << "written before the process ends";
}

TEST_F(ServiceCoreTest, OtherControlsReportTheStateAgain) {
  Start();
  ASSERT_TRUE(scm.WaitForState(kServiceRunning));
  core->Control(kControlPause);
  core->Control(kControlInterrogate);
  core->Control(200);
  const auto reports = scm.Reports();
  // Control makes its report before it returns, so no wait is needed: three reports from the start
  // plus one for each of the three controls.
  ASSERT_EQ(reports.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(reports[i], Report(kServiceRunning, 0, 0));
  EXPECT_EQ(log.Count("ServiceCtrlHandler", "entry, control 200"), 1);
  EXPECT_EQ(log.Count("ServiceCtrlHandler", "exit"), 3);
  core->Control(kControlStop);
}

// One start step that fails: the line logged for it, the simulator field that makes it fail, and
// the reports expected up to the end.
struct FailureCase {
  const char* step;
  std::uint32_t SimulatedScm::*error;
  std::vector<ServiceStatusRecord> reports;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.step; }
};

class ServiceFailureTest : public ServiceCoreTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ServiceFailureTest, FailedStepStopsWithItsErrorNumber) {
  const FailureCase& c = GetParam();
  // Sets the field the case points to, so one test body serves all the steps.
  scm.*c.error = 1234;
  Start();
  Join();
  EXPECT_EQ(scm.Reports(), c.reports);
  EXPECT_EQ(agent.runs, 0);
  // The step's line must be followed directly by the line with number and text. The simulated text
  // ends in "\r\n" and the expected line does not, so the core has to cut that ending.
  EXPECT_THAT(log.Lines("T128 "), HasSubstr(std::string("T128 ") + c.step +
                                            "\nT128 Error number 1234 : system text of 1234\n"));
  EXPECT_FALSE(scm.EventOpen());
  // A failed step still leaves through TerminateService and writes the
  // service's exit line.
  EXPECT_EQ(log.Count("TerminateService", "entry, win32 exit code 1234"), 1);
  EXPECT_EQ(log.Count("MessageFromSystem", "entry, error number 1234"), 1);
  EXPECT_EQ(log.Count("ServiceMain", "exit"), 1) << log.text;
  ExpectBalanced(log);
}

// The expected reports show how far the start came. Without a registered handler nothing is
// reported, a failed event follows checkpoint 1, and a failed thread follows checkpoint 2.
INSTANTIATE_TEST_SUITE_P(
    Steps, ServiceFailureTest,
    ::testing::Values(
        FailureCase{"RegisterServiceCtrlHandler:", &SimulatedScm::registerError, {}},
        FailureCase{"CreateEvent:",
                    &SimulatedScm::eventError,
                    {Report(kServiceStartPending, 1, 2000), Report(kServiceStopped, 0, 0, 1234)}},
        FailureCase{"InitService:",
                    &SimulatedScm::threadError,
                    {Report(kServiceStartPending, 1, 2000), Report(kServiceStartPending, 2, 5000),
                     Report(kServiceStopped, 0, 0, 1234)}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // gtest allows only letters, digits and underscores in a test name, so "CreateEvent:"
      // becomes "CreateEvent".
      std::string name = info.param.step;
      name.pop_back();  // the colon
      return name;
    });

// Every status report is refused here, so the first one already ends the process, before the agent
// is started. The exit is thrown on the service thread and reaches the test through serviceExit.
TEST_F(ServiceCoreTest, FailedReportEndsTheProcessWithTheErrorNumber) {
  scm.statusError = 5;
  scm.haveSystemText = false;
  Start();
  Join();
  EXPECT_EQ(serviceExit, 5u);
  EXPECT_EQ(agent.runs, 0);
  // The error line of MessageFromSystem gives FormatMessage's own failure,
  // not the number whose text was asked for.
  EXPECT_EQ(log.Lines("E "),
            "E ErrorHandler: SetServiceStatus\n"
            "E MessageFromSystem: FormatMessage Result:317\n"
            "E ErrorHandler: Error Number: 5:\n");
  EXPECT_EQ(log.Count("MessageFromSystem", "entry, error number 5"), 1);
  EXPECT_EQ(log.Count("MessageFromSystem", "exit"), 1);
}

// Calls the core directly, without a service thread. SendStatusToSCM takes state, win32 code,
// specific code, checkpoint and hint. A specific code of 42 puts 1066 in the win32 field; the next
// report has none, so its 9 stands and the specific field is 0 again.
TEST_F(ServiceCoreTest, SpecificCodeSetsTheServiceSpecificError) {
  core = std::make_unique<ServiceCore>(scm, agent.Hooks(), log, serviceLock);
  core->SendStatusToSCM(kServiceStopped, 0, 42, 0, 0);
  core->SendStatusToSCM(kServiceRunning, 9, 0, 0, 0);
  EXPECT_THAT(scm.Reports(), ElementsAre(Report(kServiceStopped, 0, 0, 1066, 42),
                                         Report(kServiceRunning, 0, 0, 9)));
  EXPECT_EQ(core->Status(), Report(kServiceRunning, 0, 0, 9));
}

}  // namespace
}  // namespace qvn::win
