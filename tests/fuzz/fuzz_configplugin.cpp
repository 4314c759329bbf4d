// The configuration plug-in's outside input: the identity file the host
// hands it, then (after a line "--") the registry values of the instance's
// Environment key, one line each in the order of kEnvironmentValueNames (a
// value's bytes as stored, NULs included). The configure flow reads both,
// decodes the stored password, and writes the settings back.
#include <unistd.h>

#include "../configplugin/fakes.h"
#include "fuzz_util.h"
#include "qvnproc.h"
#include "zeppasswords.h"

using namespace qvn::conf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = qvn::fuzz::Bytes(data, size);
  std::string_view identity = rest;
  std::string_view values;
  if (size_t sep = rest.find("\n--\n"); sep != std::string_view::npos) {
    identity = rest.substr(0, sep + 1);
    values = rest.substr(sep + 4);
  }
  const std::string identityPath = qvn::fuzz::WriteTempFile("identity.ini", identity);

  std::string level, instance;
  if (ReadIdentityFile(identityPath.c_str(), level, instance) != 0) return 0;
  testing::FakeRegistry registry;
  if (ValidIdentityNames(level, instance)) {
    const std::string key = EnvironmentKeyPath(level, instance);
    for (const char* name : kEnvironmentValueNames) {
      if (values.empty()) break;
      registry.keys[key][name] = std::string(qvn::fuzz::TakeLine(values));
    }
  }
  ZepPasswordService passwords;
  testing::FakeDialog dialog;
  testing::FakeMessages messages;
  testing::FakeHost host;
  const char* tmp = std::getenv("TMPDIR");
  host.directory = tmp && *tmp ? tmp : "/tmp";
  PluginServices services{registry, passwords, dialog, messages, host, "default"};
  ConfigureInstance(services, identityPath.c_str());
  if (ValidIdentityNames(level, instance))
    ::unlink(MarkerFilePath(host.directory, dialog.seen.identifier).c_str());
  return 0;
}
