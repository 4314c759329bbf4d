// Shared set-up of the alert tests: QVNALERTS and QVNR3ACTN registered with
// the framework, a scripted SAP side whose alert list a test changes, and a
// watcher that keeps every pushed alert.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "framework.h"
#include "qvn02agt.h"
#include "qvn24agt.h"
#include "alerts_testing.h"
#include "scripted_sap.h"

namespace qvn::testing {

using namespace std::chrono_literals;

// Builds the raw bytes of one alert row as the scripted SAP side returns them. The number goes
// into aluniqnum and the message, so 4711 gives "alert 4711", and alr_num is fixed at 100, by
// which Numbers() in alerts_test.cpp tells scripted alerts from those the collector raises itself.
inline std::string AlertRow(int number, const std::string& origin, const std::string& time,
                            int period = 60, const std::string& instance = "INST_01",
                            const std::string& laction = "") {
  return MakeRow<qvn_qvnalerts_data_t>([&](qvn_qvnalerts_data_t& a) {
    PutText(a.originnode, sizeof a.originnode, origin);
    PutText(a.alerttime, sizeof a.alerttime, time);
    PutText(a.instance, sizeof a.instance, instance);
    PutText(a.sysid, sizeof a.sysid, "QV1");
    PutText(a.message, sizeof a.message, "alert " + std::to_string(number));
    PutText(a.laction, sizeof a.laction, laction);
    a.aluniqnum = number;
    a.alr_num = 100;
    a.period = period;
  });
}

// Copies the bytes instead of casting the pointer, because a row buffer need not be aligned for
// the struct. It must hold at least sizeof a bytes.
inline qvn_qvnalerts_data_t AsAlert(const char* bytes) {
  qvn_qvnalerts_data_t a;
  std::memcpy(&a, bytes, sizeof a);
  return a;
}

// Takes exactly n characters, so a field without a closing NUL is read whole and its trailing
// blanks count in a comparison.
inline std::string Field(const char* f, size_t n) { return std::string(f, n); }

class AlertTest : public ::testing::Test {
 protected:
  // The static local registers both tables once per process, whichever test runs first; later
  // tests reuse that registration.
  static void RegisterOnce() {
    static bool done = [] {
      EXPECT_EQ(qvn_qvnalerts_init(), 0u);
      EXPECT_EQ(qvn_qvnr3actn_init(), 0u);
      return true;
    }();
    (void)done;
  }

  void SetUp() override {
    RegisterOnce();
    qvn::alerts::ResetAlertsForTests();
    Shutdown_Flag.store(0);
    ClearAgentMessages();
    SetSubNodes({{"SYS1", 1}, {"SYS2", 1}});
    ScriptedSap& sap = ScriptedSap::instance();
    sap.clear();
    sap.install();
    // Installed before a test opens a request, since opening already runs a refresh. The lock is
    // needed because the collector thread may ask while the test changes the script.
    sap.on("/VANTOR/ORQ_ALERTS", [this](const SapCall&) {
      std::lock_guard<std::mutex> g(scriptLock_);
      SapAnswer a;
      if (sapDown_) {
        a.endRc = -300;
      } else {
        a.rows = alerts_;
      }
      return a;
    });
    // Handle 0 watches the requests of all handles. Sample deliveries are dropped here, so
    // Sample() never adds to pushes_.
    watcher_ = fw().addWatcher(0, "QVNALERTS", [this](const qvn::fwcore::Delivery& d) {
      if (d.kind != qvn::fwcore::DeliveryKind::Push) return;
      std::lock_guard<std::mutex> g(pushLock_);
      for (int i = 0; i < d.rowCount; ++i) pushes_.push_back({d.handle, AsAlert(d.row(i))});
    });
  }

  void TearDown() override {
    // The watcher goes first, because its callback writes to members of this fixture.
    fw().removeWatcher(watcher_);
    fw().closeAll();
    qvn::alerts::ResetAlertsForTests();
    ScriptedSap::instance().uninstall();
    Shutdown_Flag.store(0);
  }

  static qvn::fwcore::Framework& fw() { return qvn::fwcore::Framework::instance(); }

  // Replaces the whole answer and also ends a scripted outage.
  void SetAlerts(std::vector<std::string> rows) {
    std::lock_guard<std::mutex> g(scriptLock_);
    alerts_ = std::move(rows);
    sapDown_ = false;
  }
  // Leaves alerts_ alone, so the same rows come back after an outage.
  void SetSapDown(bool down) {
    std::lock_guard<std::mutex> g(scriptLock_);
    sapDown_ = down;
  }

  unsigned Open(const std::string& table, std::vector<std::string> subnodes, int samptype = 0,
                std::vector<RequestFilter> filters = {}) {
    qvn::fwcore::RequestSpec spec;
    spec.table = table;
    spec.subnodes = std::move(subnodes);
    spec.samptype = samptype;
    if (samptype == 1) spec.sitname = "Alert_Watch";
    spec.filters = std::move(filters);
    std::string error;
    // A failed open is reported and returns 0; the test goes on.
    unsigned h = fw().open(spec, &error);
    EXPECT_NE(h, 0u) << error;
    return h;
  }

  // One refresh of the collector, now.
  void Refresh() { ASSERT_TRUE(qvn::alerts::RefreshNow(10s)); }

  // Rows of one sample of request h.
  // Rows one sample of request h delivers to the framework (any table).
  int SampleRowCount(unsigned h) {
    std::atomic<int> count{0};
    int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
      if (d.kind == qvn::fwcore::DeliveryKind::Sample) count += d.rowCount;
    });
    std::string error;
    EXPECT_TRUE(fw().sample(h, &error)) << error;
    // The callback refers to locals, so it must be removed before they go.
    fw().removeWatcher(w);
    return count;
  }

  std::vector<qvn_qvnalerts_data_t> Sample(unsigned h) {
    std::vector<qvn_qvnalerts_data_t> rows;
    std::mutex m;
    int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
      // The collector may push to the same handle meanwhile; only sample rows count.
      if (d.kind != qvn::fwcore::DeliveryKind::Sample) return;
      std::lock_guard<std::mutex> g(m);
      for (int i = 0; i < d.rowCount; ++i) rows.push_back(AsAlert(d.row(i)));
    });
    std::string error;
    EXPECT_TRUE(fw().sample(h, &error)) << error;
    fw().removeWatcher(w);
    return rows;
  }

  struct Pushed {
    unsigned handle;
    qvn_qvnalerts_data_t alert;
  };
  std::vector<Pushed> TakePushes() {
    std::lock_guard<std::mutex> g(pushLock_);
    std::vector<Pushed> out;
    // The swap empties the list, so the next call returns only later pushes.
    out.swap(pushes_);
    return out;
  }

  // Guards alerts_ and sapDown_.
  std::mutex scriptLock_;
  std::vector<std::string> alerts_;
  bool sapDown_ = false;
  // Guards pushes_.
  std::mutex pushLock_;
  std::vector<Pushed> pushes_;
  int watcher_ = 0;
};

}  // namespace qvn::testing
