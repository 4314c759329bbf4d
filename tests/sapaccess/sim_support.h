// The simulated SAP system for the library tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
