// The choice of the RFC trace file that "View RFC Trace" opens.
#include <gtest/gtest.h>

#include "rfctrace.h"

namespace qvn::conf {
namespace {

// Checks which trace file is chosen and what is reported, then the directory and the viewer
// command. The newest time wins; dev_rfc wins a tie with the others, and among those the first
// listed does. With dev_rfc at 3 and the others at 5, 8 and 7, rfc2.trc is chosen.
TEST(RfcTraceChooser, Table) {
  const std::string noDev = "RFC trace file dev_rfc not found! \n";
  const std::string noTrc = "RFC trace file rfcNNN.trc not found! \n";
  struct Case {
    const char* what;
    std::optional<TraceFile> dev;
    std::vector<TraceFile> traces;
    std::optional<std::string> file;
    // Each absent kind is reported even when the other supplies a file; the final "No RFC trace
    // file." needs both absent.
    std::string output;
  } cases[] = {
      {"nothing", std::nullopt, {}, std::nullopt, noDev + noTrc + "No RFC trace file. \n"},
      {"dev_rfc only", TraceFile{"dev_rfc", 5}, {}, "dev_rfc", noTrc},
      {"dev_rfc newest",
       TraceFile{"dev_rfc", 9},
       {{"rfc1.trc", 5}, {"rfc2.trc", 8}},
       "dev_rfc",
       ""},
      {"equal times: dev_rfc first", TraceFile{"dev_rfc", 8}, {{"rfc1.trc", 8}}, "dev_rfc", ""},
      {"newest trc",
       TraceFile{"dev_rfc", 3},
       {{"rfc1.trc", 5}, {"rfc2.trc", 8}, {"rfc3.trc", 7}},
       "rfc2.trc",
       ""},
      {"equal trc times: listed first",
       std::nullopt,
       {{"rfcb.trc", 8}, {"rfca.trc", 8}},
       "rfcb.trc",
       noDev},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceChoice choice = ChooseRfcTraceFile(c.dev, c.traces);
    EXPECT_EQ(choice.file, c.file);
    EXPECT_EQ(choice.output, c.output);
  }
}

TEST(RfcTraceChooser, DirectoryAndCommand) {
  EXPECT_EQ(RfcTraceDirectory("C:\\Windows"), "C:\\Windows\\system32");
  EXPECT_EQ(RfcTraceDirectory(nullptr), "\\system32");
  // The quotes keep a name with a blank together.
  EXPECT_EQ(RfcTraceViewerCommand("rfc 01.trc"), "notepad \"rfc 01.trc\"");
}

}  // namespace
}  // namespace qvn::conf
