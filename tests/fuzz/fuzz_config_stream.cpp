// The configuration stream (what the configuration command hands vn_xa) and
// what vn_xa makes of it: parse, mask the passwords for the trace, write the
// instance files. A stream that parses must come back unchanged from a
// write and a second parse.
#include <cstdio>
#include <cstdlib>

#include "fuzz_trace.h"
#include "fuzz_util.h"
#include "jfo_config.h"
#include "qvn_xa.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvn::fuzz::FillTraceRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const JFO::String text(qvn::fuzz::Bytes(data, size));
  maskPassword(text);
  JFO::AgentConfig config;
  if (!JFO::ConfigParser::parseConfigFromStream(text, config)) return 0;

  for (bool spaced : {false, true}) {
    JFO::String written;
    if (!JFO::ConfigWriter(spaced).writeStream(config, written)) continue;
    JFO::AgentConfig again;
    JFO::String error;
    if (!JFO::ConfigParser::parseConfigFromStream(written, again, &error)) {
      std::fprintf(stderr, "written stream does not parse: %s\n", error.c_str());
      std::abort();
    }
    JFO::String rewritten;
    if (!JFO::ConfigWriter(spaced).writeStream(again, rewritten) || rewritten != written) {
      std::fprintf(stderr, "stream changed on its way round\n");
      std::abort();
    }
  }

  for (const JFO::String& name : config.getInstanceNames()) {
    JFO::InstanceConfig* instance = config.getInstance(name);
    FILE* tmp = std::tmpfile();
    FILE* dply = std::tmpfile();
    if (tmp && dply && instance) {
      JFO::String instanceName = name;
      dumpConfig(tmp, dply, instance, instanceName);
    }
    if (tmp) std::fclose(tmp);
    if (dply) std::fclose(dply);
  }
  return 0;
}
