// The service host's reader of the utilities' credentials file (portable
// core): the file's text, read as the Windows prologue of qvnr3exe reads it.
#include <map>
#include <string>

#include "fake_registry.h"
#include "fuzz_util.h"
#include "prologue.h"

namespace {

// Gives each input to the credentials parser directly and then, as a file, to the utility
// prologue. The registry, environment and trace are in-memory substitutes, so the prologue's
// settings stay out of the fuzzer's own process. No result is compared; an input counts only if it
// crashes or trips a sanitizer.
class Env : public qvn::win::ProcessEnvironment {
 public:
  const char* Get(const char* name) override {
    const auto it = values.find(name);
    // The pointer leads into the map and holds only until Set changes or erases that name.
    return it == values.end() ? nullptr : it->second.c_str();
  }
  void Set(const char* name, const std::string& value) override {
    // An empty value removes the variable, so Get then returns null.
    if (value.empty())
      values.erase(name);
    else
      values[name] = value;
  }
  std::map<std::string, std::string> values;
};

class Trace : public qvn::win::PrologueTrace {
 public:
  void Line(unsigned, const std::string& text) override { bytes += text.size(); }
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(qvn::fuzz::Bytes(data, size));
  qvn::win::Credentials credentials;
  std::string reason;
  qvn::win::ParseCredentials(text, &credentials, &reason);

  const std::string path = qvn::fuzz::WriteTempFile("qvnauth.dat", text);
  qvn::win::testing::FakeRegistry registry;
  Env env;
  env.values["SAPUSER"] = "ORQ";
  env.values["SAPPASSWORD"] = "ORQ";
  Trace trace;
  qvn::win::RunUtilityPrologue(registry, env, trace, true, path);
  return 0;
}
