// The table loader when the framework refuses one table: the others are
// registered all the same, in their order. A program of its own, because the
// loader's managers live as long as the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "qvnagent.h"

namespace {

// Takes the name "QVNMAP" before the loader runs.
class Occupant : public TableManager {
 public:
  Occupant() : TableManager("QVN", "QVNMAP") {}
  plosk* CreatePlosk(RequestDetail*, ContextInfo*) override { return nullptr; }
};

TEST(LoadAgents, ARefusedTableLeavesTheOthersRegisteredInTheirOrder) {
  qvn::fwtest::Harness harness;
  harness.SetTraceFlags("qvnmain", 0x80);
  static Occupant occupant;  // the framework keeps the pointer
  ASSERT_EQ(harness.Register(&occupant), 0u);

  EXPECT_EQ(harness.RunLoader(LoadAgents), 0u);

  const std::vector<std::string> expected = {
      "QVNMAP",  // the occupant
      "QVNALERTS",  "QVNSYS",     "QVNPERF",   "QVNOSP",     "QVNTRANS",   "QVNJOBS",
      "QVNJOBLOG",  "QVNCTS",     "QVNCTSOBJ", "QVNCTSSTEP", "QVNCTSLOG",  "QVNSLOG",
      "QVNSDETAIL", "QVNSPOOL",   "QVNOUTPUT", "QVNFSYSTEM", "QVNBUFFER",  "QVNBDC",
      "QVNBDCLOG",  "QVNORASUM",  "QVNORADTL", "QVNR3ACTN",  "QVNPERIOD",  "QVNUSERS",
      "QVNUSRINFO", "QVNPROCESS", "QVNDUMPS",  "QVNLOCKS",   "QVNUPDATES", "QVNGWYCONN",
      "QVNGWYSTAT", "QVNNUMSUMM", "QVNNUMDTL", "QVNDEVTRAC", "QVNSAPROUT", "QVNDBALOGS",
      "QVNTRANRFC", "QVNLOGNGRP", "QVNIDOCS",  "QVNEDIFILE", "QVNLOGNINF", "QVNARCHIVE",
      "QVNOFFICE",  "QVNMTSTATE"};
  std::vector<std::string> registered;
  for (const auto& table : qvn::fwcore::Framework::instance().tables())
    registered.push_back(table.table);
  EXPECT_EQ(registered, expected);

  bool reported = false;
  for (const auto& record : harness.TraceLines())
    if (record.text.find("Table QVNMAP not registered, status 0x21060010") != std::string::npos)
      reported = true;
  EXPECT_TRUE(reported);
}

}  // namespace
