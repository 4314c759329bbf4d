// The service host's readers of registry values (portable core): the
// Environment values of an agent's key and the levels above it, and the
// install defaults, over a registry of the tests' own filled from the input.
//
// Input: the first line is the agent's key below the install root
// ("QVN\V610\Primary"); each further line is
//   <key below the install root> TAB <value name> TAB <type>[!] TAB <bytes>
// ("!" stores the bytes without their terminator), or
//   = <NAME> TAB <value>      a variable that environment expansion knows.
#include <string>
#include <string_view>
#include <vector>

#include "fake_registry.h"
#include "fuzz_util.h"
#include "prologue.h"
#include "registry_env.h"

namespace {

using qvn::win::testing::FakeRegistry;

class Sink : public qvn::win::EnvironmentSink {
 public:
  void PutEnv(const std::string& text) override { bytes += text.size(); }
  void Line(unsigned, const std::string& text) override { bytes += text.size(); }
  size_t bytes = 0;
};

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t tab; out.size() < 3 && (tab = line.find('\t')) != std::string_view::npos;) {
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qvn::fuzz::Bytes(data, size);
  const std::string component(qvn::fuzz::TakeLine(text));
  FakeRegistry registry;
  while (!text.empty()) {
    const std::string_view line = qvn::fuzz::TakeLine(text);
    const std::vector<std::string_view> f = Fields(line);
    if (!line.empty() && line[0] == '=' && f.size() >= 2) {
      registry.environment[std::string(f[0].substr(1))] = std::string(f[1]);
      continue;
    }
    if (f.size() != 4) continue;
    std::string_view type = f[2];
    const bool terminated = type.empty() || type.back() != '!';
    if (!terminated) type.remove_suffix(1);
    unsigned long t = 0;
    for (char c : type.substr(0, 9))
      t = t * 10 + static_cast<unsigned long>(c >= '0' && c <= '9' ? c - '0' : 0);
    registry.SetString(std::string(qvn::win::kInstallRoot) + "\\" + std::string(f[0]),
                       std::string(f[1]), std::string(f[3]), t, terminated);
  }
  Sink sink;
  if (!component.empty() && component.size() < 600)
    qvn::win::LoadRegistryEnvironment(registry, sink, component.c_str());
  qvn::win::ReadAgentDefault(registry, "KEYFILE_DIR");
  qvn::win::ReadAgentDefault(registry, "GXCRTE_DIR");
  return 0;
}
