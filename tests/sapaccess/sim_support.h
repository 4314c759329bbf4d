// The simulated SAP system for the library tests.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qvn_records.h"
#include "sapsim_fixture.h"
#include "support.h"

namespace sapaccess_test {

namespace sim = qvn::sapsim;
namespace simt = qvn::sapsim::testing;

// A library test with the demo SAP system running and the environment of the
// application-server mode set.
class SimTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    for (const auto& [k, v] : sap.clientEnv()) env.set(k, v);
  }

 public:
  void useGroupEnv(const std::string& group = simt::kDemoGroup) {
    for (const auto& name : simt::SapSimFixture::sapVariables()) env.unset(name);
    for (const auto& [k, v] : sap.groupEnv(group)) env.set(k, v);
  }

 protected:
  // Journal entries of one kind after `since`.
  std::vector<sim::JournalEntry> entries(const std::string& kind, uint64_t since = 0) {
    std::vector<sim::JournalEntry> out;
    for (auto& e : sap.journal().since(since))
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::string value(const sim::JournalEntry& e, const std::string& name) {
    const sim::JournalValue* v = e.value(name);
    return v ? v->text : "<none>";
  }
  // The whole journal as text (for the password checks).
  std::string journalText() { return sap.journal().text(); }

  simt::SapSimFixture sap;
};

}  // namespace sapaccess_test

namespace sapaccess_test {

constexpr const char* kJobs = "/VANTOR/ORQ_JOBS";
constexpr const char* kHostsFm = "/VANTOR/ORQ_HOSTS";

// Serves `rows` rows of "/VANTOR/ORQ_JOBS" (name "JOB<i>", number i) with the
// given import parameters, and records the parameters of every call.
struct JobsModule {
  std::mutex m;
  std::vector<std::vector<sim::Value>> calls;
  std::atomic<int> rows{3};

  void install(simt::SapSimFixture& sap, std::vector<std::string> imports = {"ORQ_ORIGIN"}) {
    sap.functions().add(sim::FunctionSpec{
        kJobs, std::move(imports), "ORQ_JOBS",
        &qvn::RecordTraits<qvn_qvnjobs_data_t>::desc().record, [this](sim::CallContext& ctx) {
          {
            std::lock_guard<std::mutex> hold(m);
            calls.push_back(ctx.params());
          }
          const qvn::RecordDesc& rec = qvn::RecordTraits<qvn_qvnjobs_data_t>::desc().record;
          auto& out = ctx.resultTable();
          for (int i = 1; i <= rows.load(); ++i) {
            qvn_qvnjobs_data_t r;
            std::memset(&r, ' ', sizeof r);
            std::snprintf(r.name, sizeof r.name, "JOB%d", i);
            r.number = i;
            r.sampleno = 0;
            r.rowno = i;
            out.add(sim::packRecord(rec, &r));
          }
        }});
  }
  std::vector<sim::Value> lastCall() {
    std::lock_guard<std::mutex> hold(m);
    return calls.empty() ? std::vector<sim::Value>{} : calls.back();
  }
  size_t callCount() {
    std::lock_guard<std::mutex> hold(m);
    return calls.size();
  }
};

// Reads a whole result set; the names (of jobs or hosts) in order, and the
// final result in *rc.
inline std::vector<std::string> readJobs(int* rc, const char* origin = " DEV-SYS") {
  std::vector<std::string> out;
  qvn_qvnjobs_data_t r;
  while ((*rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, origin, "", "", "")) == 0)
    out.push_back(std::string(r.name, strnlen(r.name, sizeof r.name)).substr(0, 6));
  return out;
}
inline std::vector<std::string> readHosts(int* rc) {
  std::vector<std::string> out;
  orq_hosts_row_t h;
  while ((*rc = orq_data(kHostsFm, reinterpret_cast<char*>(&h), sizeof h, " x", "620", "", "")) ==
         0)
    out.push_back(std::string(h.name, strnlen(h.name, sizeof h.name)));
  return out;
}

}  // namespace sapaccess_test
