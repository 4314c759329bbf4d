// Test support: the SAP access library of the test process pointed at a
// simulated SAP system, with the function modules' metadata loaded as the
// agent loads it at start.
#pragma once

#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"

namespace qvn::testing {

// Sets the client environment of `sap` through `env` (every other SAP
// variable and QVNDATAFILE unset), resets the SAP access library and reads
// the host list, which loads the metadata: without it every table module is
// refused. Returns the result that ended the host list (1 when it was read).
// Register the simulator's own modules before: their import parameters are
// part of the metadata.
inline int ConnectToSimulatedSap(qvn::sapsim::testing::SapSimFixture& sap,
                                 qvn::sapsim::testing::ScopedEnv& env) {
  for (const std::string& v : qvn::sapsim::testing::SapSimFixture::sapVariables()) env.unset(v);
  env.unset("QVNDATAFILE");
  env.set(sap.clientEnv());
  qvn_sapaccess_reset_for_tests();
  orq_hosts_row_t host;
  int rc;
  while ((rc = orq_data("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&host), sizeof host, " x",
                        "620", "", "")) == 0) {
  }
  return rc;
}

}  // namespace qvn::testing
