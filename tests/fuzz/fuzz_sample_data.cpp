// The sample-data file (QVNDATAFILE): load it, then read every row of the
// first function module it names, into a wide and into a narrow row.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_trace.h"
#include "fuzz_util.h"
#include "orq_file.h"

// Fills the trace ring once, before the first input. Each input then becomes the file QVNDATAFILE
// names, and orq_filedata must return 0 for row -1 before rows are read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvn::fuzz::FillTraceRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qvn::fuzz::Bytes(data, size);
  const std::string path = qvn::fuzz::WriteTempFile("sample.dat", text);
  setenv("QVNDATAFILE", path.c_str(), 1);
  if (orq_filedata("", nullptr, 0, -1) != 0) return 0;

  // This name stays in use when the text holds no tag, so the reads below run for such inputs too.
  std::string function = "/VANTOR/ORQ_HOSTS";
  const std::string_view tag = "*R3_FUNCTION_MODULE:";
  if (size_t at = text.find(tag); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + tag.size());
    function = std::string(qvn::fuzz::TakeLine(rest));
    // Blanks and commas go in front, blanks and "\r" behind: " ,F1 \r" becomes "F1".
    while (!function.empty() && (function.front() == ' ' || function.front() == ','))
      function.erase(0, 1);
    while (!function.empty() && (function.back() == ' ' || function.back() == '\r'))
      function.pop_back();
  }
  const int rows = orq_filedata(function.c_str(), nullptr, 0, -2);
  for (int width : {4096, 7}) {
    std::vector<char> row(static_cast<size_t>(width));
    // Rows count from 1. A result of zero or less reads none, and the cap bounds one input's work.
    for (int i = 1; i <= rows && i <= 1000; ++i)
      orq_filedata(function.c_str(), row.data(), width, i);
  }
  return 0;
}
