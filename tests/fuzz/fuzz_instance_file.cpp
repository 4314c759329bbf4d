// The agent's instance files (key=value lines, "#" comments), as vn_xa reads
// them back.
#include "fuzz_util.h"
#include "jfo_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvn::fuzz::WriteTempFile("instance.cfg", qvn::fuzz::Bytes(data, size));
  try {
    JFO::ResourceBundle bundle(path, '#');
    for (const JFO::String& key : bundle.getKeys())
      if (!bundle.getValue(key)) __builtin_trap();  // every listed key has a value
  } catch (const JFO::ResourceBundleException&) {
  }
  return 0;
}
