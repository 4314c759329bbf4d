// The simulator's fixture files: any text loads into a configuration or
// gives error lines, never a crash.
#include "config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvn::fuzz::WriteTempFile("fixture.txt", qvn::fuzz::Bytes(data, size));
  qvn::sapsim::SystemConfig cfg;
  std::vector<std::string> errors;
  qvn::sapsim::loadFixtureFile(path, cfg, errors);
  return 0;
}
