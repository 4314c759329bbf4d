// QVNARCHIVE, QVNALERTS and QVNR3ACTN end to end: the framework opens and
// samples requests, the tables call the simulated SAP system through the SAP
// access library over a real RFC connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "framework.h"
#include "plosk_log.h"
#include "trc1.h"
#include "qvn02agt.h"
#include "qvn24agt.h"
#include "qvn44agt.h"
#include "sapaccess.h"
#include "alerts_testing.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"
#include "sim_connect.h"
#include "scripted_sap.h"

namespace qvn::testing {
namespace {

namespace sim = qvn::sapsim;
namespace simt = qvn::sapsim::testing;
using namespace std::chrono_literals;

// Packs a struct through the record description of its own type. The function modules registered
// in SetUp name the same description, so a row reaches the agent in the layout that its module
// declares.
template <class Rec>
std::string Packed(const Rec& r) {
  return sim::packRecord(qvn::RecordTraits<Rec>::desc().record, &r);
}

// Runs the tables against a simulator owned by each test. Test code puts alerts into alerts_, the
// ORQ_ALERTS handler serves them, the agent's refresh or sample carries them through the
// framework, and watchers copy what is delivered. The watcher of SetUp collects pushes for the
// whole test, while Sample adds one of its own for a single call. lock_ guards alerts_ and
// pushes_, because handlers and deliveries need not run on the test's thread.
class TablesSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QVN_FW_TRACEFILE")) qvn::fw::SetTraceFile("");
    if (!std::getenv("QVN_FW_LOGFILE")) qvn::fw::SetLogFile("");
    EXPECT_EQ(qvn_qvnalerts_init(), 0u);
    EXPECT_EQ(qvn_qvnr3actn_init(), 0u);
    EXPECT_EQ(qvn_qvnarchive_init(), 0u);
  }

  void SetUp() override {
    // The alert cache is reached through free functions and outlives a fixture, so it is reset
    // both here and in TearDown. Otherwise a test could begin with the alerts of the one before.
    qvn::alerts::ResetAlertsForTests();
    // The modules are registered before the metadata is loaded: their import
    // parameters are part of it.
    sap_.functions().add(sim::FunctionSpec{"/VANTOR/ORQ_ARCHIVE",
                                           {"ORQ_ORIGIN"},
                                           "ORQ_ARCHIVE",
                                           &qvn::RecordTraits<qvn_qvnarchive_data_t>::desc().record,
                                           [](sim::CallContext& ctx) {
                                             std::string origin = ctx.text("ORQ_ORIGIN");
                                             // An ordinary sample puts a blank before the subnode
                                             // name, so the comparison needs it too. Any other
                                             // origin gets an empty result set, which is how
                                             // QV1_host1_00 ends up with a placeholder row.
                                             if (origin != " QV1") return;
                                             for (int i = 1; i <= 2; ++i) {
                                               qvn_qvnarchive_data_t r;
                                               std::memset(&r, 0, sizeof r);
                                               PutText(r.originnode, sizeof r.originnode, "QV1");
                                               r.rowno = i;
                                               r.ospool = 10 * i;
                                               PutText(r.sysid, sizeof r.sysid, "QV1");
                                               ctx.resultTable().add(Packed(r));
                                             }
                                           }});
    sap_.functions().add(sim::FunctionSpec{"/VANTOR/ORQ_R3_ACTION",
                                           {"ORQ_ORIGIN", "ORQ_ACTION"},
                                           "ORQ_ACTION",
                                           &qvn::RecordTraits<qvn_qvnr3actn_data_t>::desc().record,
                                           [](sim::CallContext& ctx) {
                                             // The record is filled with blanks so that text
                                             // fields not set here read as empty. The integers
                                             // must be assigned afterwards, since the fill leaves
                                             // bytes of 0x20 in them.
                                             qvn_qvnr3actn_data_t r;
                                             std::memset(&r, ' ', sizeof r);
                                             PutText(r.originnode, sizeof r.originnode, "QV1");
                                             PutText(r.action, sizeof r.action,
                                                     ctx.text("ORQ_ACTION"));
                                             // This text is what singles out alert 4711: the
                                             // action request itself carries only CLOSE1, with no
                                             // alert number.
                                             PutText(r.returnvalu, sizeof r.returnvalu, "QV1 4711");
                                             r.sampleno = r.rowno = 0;
                                             r.returncode = 0;
                                             ctx.resultTable().add(Packed(r));
                                           }});
    sap_.functions().add(sim::FunctionSpec{"/VANTOR/ORQ_ALERTS",
                                           {"ORQ_ORIGIN", "ORQ_TYPE"},
                                           "ORQ_ALERTS",
                                           &qvn::RecordTraits<qvn_qvnalerts_data_t>::desc().record,
                                           [this](sim::CallContext& ctx) {
                                             // Takes the lock because SetAlerts may replace the
                                             // vector from the test's thread. The origin and type
                                             // asked for are not looked at, so each call gets the
                                             // complete list.
                                             std::lock_guard<std::mutex> g(lock_);
                                             for (const auto& a : alerts_)
                                               ctx.resultTable().add(Packed(a));
                                           }});
    // The value 1 means the host list was read to its end. With any other value SetUp stops here,
    // and googletest skips the test body but still runs TearDown, where watcher_ is then still 0.
    ASSERT_EQ(ConnectToSimulatedSap(sap_, env_), 1);
    ClearAgentMessages();
    Shutdown_Flag.store(0);
    SetSubNodes({{"QV1", 1}, {"QV1_host1_00", 1}});

    // Handle 0 with a table name watches the table rather than one request. Sampled rows of
    // QVNALERTS can arrive here as well, so everything but pushes is dropped and TakePushes counts
    // only what the collector sent.
    watcher_ = fw().addWatcher(0, "QVNALERTS", [this](const qvn::fwcore::Delivery& d) {
      if (d.kind != qvn::fwcore::DeliveryKind::Push) return;
      std::lock_guard<std::mutex> g(lock_);
      for (int i = 0; i < d.rowCount; ++i) {
        qvn_qvnalerts_data_t a;
        std::memcpy(&a, d.row(i), sizeof a);
        pushes_.push_back(a);
      }
    });
  }

  void TearDown() override {
    // The watcher goes first because its callback writes to this fixture. The SAP access library
    // is reset while the simulator still exists, as sap_ is destroyed only after TearDown.
    fw().removeWatcher(watcher_);
    fw().closeAll();
    qvn::alerts::ResetAlertsForTests();
    qvn_sapaccess_reset_for_tests();
    ClearAgentMessages();
  }

  static qvn::fwcore::Framework& fw() { return qvn::fwcore::Framework::instance(); }

  static qvn_qvnalerts_data_t Alert(int number, const std::string& origin,
                                    const std::string& time) {
    // Blank fill first, numbers after it, as in the action handler. The instance and system are
    // the same for each alert; callers vary the number, origin and time.
    qvn_qvnalerts_data_t a;
    std::memset(&a, ' ', sizeof a);
    PutText(a.originnode, sizeof a.originnode, origin);
    PutText(a.alerttime, sizeof a.alerttime, time);
    PutText(a.instance, sizeof a.instance, "QV1_host1_00");
    PutText(a.sysid, sizeof a.sysid, "QV1");
    PutText(a.message, sizeof a.message, "alert " + std::to_string(number));
    a.sampleno = a.rowno = 0;
    a.severity = 1;
    a.alr_num = 100;
    a.period = 60;
    a.alvalue = a.alstatus = 0;
    a.aluniqnum = number;
    return a;
  }

  void SetAlerts(std::vector<qvn_qvnalerts_data_t> alerts) {
    std::lock_guard<std::mutex> g(lock_);
    alerts_ = std::move(alerts);
  }
  // Swapping under the lock empties pushes_, so each call returns only what was pushed since the
  // call before. The checks for "nothing new" depend on that.
  std::vector<qvn_qvnalerts_data_t> TakePushes() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<qvn_qvnalerts_data_t> out;
    out.swap(pushes_);
    return out;
  }
  // A failed assertion returns from this helper only; the calling test goes on and fails in its
  // own checks.
  void Refresh() { ASSERT_TRUE(qvn::alerts::RefreshNow(30s)); }
  unsigned Open(const std::string& table, std::vector<std::string> subnodes,
                std::vector<RequestFilter> filters = {}) {
    qvn::fwcore::RequestSpec spec;
    spec.table = table;
    spec.subnodes = std::move(subnodes);
    spec.filters = std::move(filters);
    std::string error;
    unsigned h = fw().open(spec, &error);
    EXPECT_NE(h, 0u) << error;
    return h;
  }
  // Collects the rows of one sample. The watcher is in place before the sample starts and is
  // removed before the return, because its callback refers to the local rows and mutex. Unlike the
  // watcher of SetUp it takes deliveries of any kind for this handle.
  template <class Rec>
  std::vector<Rec> Sample(unsigned h) {
    std::vector<Rec> rows;
    std::mutex m;
    int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
      std::lock_guard<std::mutex> g(m);
      for (int i = 0; i < d.rowCount; ++i) {
        Rec r;
        std::memcpy(&r, d.row(i), sizeof r);
        rows.push_back(r);
      }
    });
    std::string error;
    EXPECT_TRUE(fw().sample(h, &error)) << error;
    fw().removeWatcher(w);
    return rows;
  }

  simt::SapSimFixture sap_;
  simt::ScopedEnv env_;
  std::mutex lock_;
  std::vector<qvn_qvnalerts_data_t> alerts_;
  std::vector<qvn_qvnalerts_data_t> pushes_;
  int watcher_ = 0;
};

TEST_F(TablesSimTest, ArchiveRowsAndPlaceholderFromTheSimulatedSystem) {
  unsigned h = Open("QVNARCHIVE", {"QV1", "QV1_host1_00"});
  auto rows = Sample<qvn_qvnarchive_data_t>(h);
  // Two rows from QV1 (ospool 10 and 20) and one placeholder for QV1_host1_00, in the order of the
  // subnodes.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rowno, 1);
  EXPECT_EQ(rows[1].ospool, 20);
  EXPECT_EQ(std::string(rows[1].sysid, 3), "QV1");
  EXPECT_EQ(std::string(rows[2].originnode, 64), Padded("QV1_host1_00", 64));
  // The placeholder's system id is zero bytes here; it would read "+AB" if the metadata had been
  // refused.
  EXPECT_EQ(std::string(rows[2].sysid, 3), std::string(3, '\0'));
  EXPECT_EQ(rows[2].ospool, 0);
}

TEST_F(TablesSimTest, AlertsArePushedAndSystemDownAndBackAreReported) {
  SetAlerts({Alert(1, "QV1", "1240305140709000")});
  unsigned h = Open("QVNALERTS", {"QV1", "QV1_host1_00"});
  // No refresh has been asked for yet, so opening the request must have filled the cache.
  ASSERT_EQ(qvn::alerts::CacheSnapshot().size(), 1u);

  SetAlerts({Alert(1, "QV1", "1240305140709000"), Alert(2, "QV1_host1_00", "1240305140709000")});
  Refresh();
  auto pushed = TakePushes();
  // Nothing was taken since the request was opened, so a single push also shows that alert 1, read
  // at the opening, was not pushed.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].aluniqnum, 2);

  auto rows = Sample<qvn_qvnalerts_data_t>(h);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].aluniqnum, 1);
  EXPECT_EQ(rows[1].aluniqnum, 2);

  sap_.control("server down all");
  Refresh();
  pushed = TakePushes();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].alr_num, 9900);
  EXPECT_TRUE(agent_message.pending(0));
  // The system is still down: the outage is reported when it begins, not at each refresh.
  Refresh();
  EXPECT_TRUE(TakePushes().empty());

  sap_.control("server up all");
  Refresh();
  pushed = TakePushes();
  // Only the notice of the return is pushed; alerts 1 and 2 are served again but count as known.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].alr_num, 9915);
}

TEST_F(TablesSimTest, ActionThroughTheSimulatedSystemClosesTheAlert) {
  SetAlerts({Alert(4711, "QV1", "1240305140709000"), Alert(4712, "QV1", "1240305140709000")});
  unsigned alerts = Open("QVNALERTS", {"QV1"});
  unsigned action = Open("QVNR3ACTN", {"QV1"}, {{"ACTION", EQ, "CLOSE1", false}});
  auto result = Sample<qvn_qvnr3actn_data_t>(action);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(std::string(result[0].action, 6), "CLOSE1");
  auto cache = qvn::alerts::CacheSnapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].aluniqnum, 4712);
  // The simulator still offers 4711, as alerts_ was not changed, so the sample must not bring the
  // closed alert back.
  auto rows = Sample<qvn_qvnalerts_data_t>(alerts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].aluniqnum, 4712);
}

// A table sampled before the metadata could be loaded (SAP down at start) is
// refused and leaves "QVN5001E" pending; once SAP is back and the metadata has
// loaded, that is no longer pending and the placeholder carries no "+AB".
TEST_F(TablesSimTest, AbapMarkerEndsWhenTheMetadataLoadsLater) {
  qvn_sapaccess_reset_for_tests();  // as at a start: no metadata yet
  sap_.control("server down all");
  orq_hosts_row_t host;
  int rc;
  // Reads to the end of the set and leaves the ending code in rc, which the test checks after each
  // call: ORQ_NO_CONNECTION while the server is down, 1 once the list is complete.
  auto readHosts = [&] {
    while ((rc = orq_data("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&host), sizeof host, " x",
                          "620", nullptr, nullptr)) == 0) {
    }
  };
  readHosts();  // the agent's first host list fails
  ASSERT_EQ(rc, ORQ_NO_CONNECTION);
  unsigned h = Open("QVNARCHIVE", {"QV1", "QV1_host1_00"});
  auto rows = Sample<qvn_qvnarchive_data_t>(h);
  // One placeholder for each subnode, since the refused table gets no rows from QV1 either.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(agent_message[1].id, "QVN5001E");

  sap_.control("server up all");
  readHosts();
  ASSERT_EQ(rc, 1);
  // The same request is sampled again without being reopened, so the refusal must not stick to the
  // handle.
  rows = Sample<qvn_qvnarchive_data_t>(h);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::string(rows[1].sysid, 3), "QV1");
  EXPECT_EQ(std::string(rows[2].originnode, 64), Padded("QV1_host1_00", 64));
  EXPECT_EQ(std::string(rows[2].sysid, 3), std::string(3, '\0'));
  // The test never clears this message itself; the agent has to withdraw it.
  EXPECT_FALSE(agent_message.pending(1)) << agent_message[1].text;
}

}  // namespace
}  // namespace qvn::testing
