// Stand-in for the framework's configuration command bin/VarnellConfig: it
// records the arguments it was given and ends with a chosen exit code.
//
//   QVN_VARNELLCONFIG_RECORD  file to which one line per run is appended:
//                             "VarnellConfig" and each argument in brackets;
//                             unset: <VARNELLHOME>/VarnellConfig.record
//   QVN_VARNELLCONFIG_EXIT    exit code to end with (default 0)
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string record;
  if (const char* r = std::getenv("QVN_VARNELLCONFIG_RECORD"); r != nullptr && *r != '\0') {
    record = r;
  } else if (const char* home = std::getenv("VARNELLHOME"); home != nullptr && *home != '\0') {
    record = std::string(home) + "/VarnellConfig.record";
  } else {
    std::fprintf(stderr,
                 "VarnellConfig: neither QVN_VARNELLCONFIG_RECORD nor VARNELLHOME is set\n");
    return 2;
  }
  std::string line = "VarnellConfig";
  for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  line += "\n";
  std::FILE* f = std::fopen(record.c_str(), "a");
  if (f == nullptr || std::fputs(line.c_str(), f) < 0 || std::fclose(f) != 0) {
    std::perror(record.c_str());
    return 2;
  }
  // Output the caller is expected to capture and drop.
  std::printf("VarnellConfig: %d arguments recorded\n", argc - 1);
  std::fprintf(stderr, "VarnellConfig: done\n");
  const char* code = std::getenv("QVN_VARNELLCONFIG_EXIT");
  return code != nullptr && *code != '\0' ? std::atoi(code) : 0;
}
