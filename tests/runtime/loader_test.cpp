// The table loader as the framework calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "qvnagent.h"

namespace {

// Runs LoadAgents through the harness, then reads back what it left in the process-wide framework:
// the product code, the affinities and the tables. Both lists are compared as whole vectors, so a
// missing, extra or moved entry fails the test, and a new table has to be added to the expected
// list at the position where the loader registers it.
TEST(LoadAgents, RegistersProductAffinitiesAndTheTablesInTheirOrder) {
  qvn::fwtest::Harness harness;
  EXPECT_EQ(harness.RunLoader(LoadAgents), 0u);

  const auto names = qvn::fwcore::Framework::instance().names();
  EXPECT_EQ(names.product, "VN");
  EXPECT_EQ(names.affinities,
            (std::vector<std::string>{"AFF_SAP_AGENT", "AFF_V7", "AFF_FEAT_DM_PARITY",
                                      "AFF_FEAT_AGENT_MGMT", "AFF_FEAT_INTERNATIONALIZATION"}));

  const std::vector<std::string> expected = {
      "QVNALERTS",  "QVNSYS",     "QVNMAP",     "QVNPERF",   "QVNOSP",     "QVNTRANS",
      "QVNJOBS",    "QVNJOBLOG",  "QVNCTS",     "QVNCTSOBJ", "QVNCTSSTEP", "QVNCTSLOG",
      "QVNSLOG",    "QVNSDETAIL", "QVNSPOOL",   "QVNOUTPUT", "QVNFSYSTEM", "QVNBUFFER",
      "QVNBDC",     "QVNBDCLOG",  "QVNORASUM",  "QVNORADTL", "QVNR3ACTN",  "QVNPERIOD",
      "QVNUSERS",   "QVNUSRINFO", "QVNPROCESS", "QVNDUMPS",  "QVNLOCKS",   "QVNUPDATES",
      "QVNGWYCONN", "QVNGWYSTAT", "QVNNUMSUMM", "QVNNUMDTL", "QVNDEVTRAC", "QVNSAPROUT",
      "QVNDBALOGS", "QVNTRANRFC", "QVNLOGNGRP", "QVNIDOCS",  "QVNEDIFILE", "QVNLOGNINF",
      "QVNARCHIVE", "QVNOFFICE",  "QVNMTSTATE"};
  std::vector<std::string> registered;
  for (const auto& table : qvn::fwcore::Framework::instance().tables()) {
    // The table's name goes into the failure message because one check serves every entry of the
    // loop.
    EXPECT_EQ(table.application, "QVN") << table.table;
    registered.push_back(table.table);
  }
  EXPECT_EQ(registered, expected);
}

}  // namespace
