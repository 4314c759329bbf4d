// The connect settings and the password forms: the first line is a password
// form, the second the RFC layer's connect string, the next lines the host
// table's settings (one value each); what follows a line "--" is the content
// of the password file a "FILE(...)" form names.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "connstr.h"
#include "fuzz_trace.h"
#include "fuzz_util.h"
#include "sapaccess_testing.h"

namespace {
const char* const kHostSettings[] = {"SAPHOST1",          "SAPHOST2",          "SAPHOST3",
                                     "SAPGATEWAY1",       "SAPGATEWAY2",       "SAPGATEWAY3",
                                     "SAPSYSTEMNUMBER",   "SAPSYSTEMNUMBER2",  "SAPSYSTEMNUMBER3",
                                     "SAPGATEWAYSERVICE", "SAPGATEWAYSERVICE2"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvn::fuzz::FillTraceRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = qvn::fuzz::Bytes(data, size);
  std::string_view fileText;
  if (size_t sep = rest.find("\n--\n"); sep != std::string_view::npos) {
    fileText = rest.substr(sep + 4);
    rest = rest.substr(0, sep);
  }
  const std::string form(qvn::fuzz::TakeLine(rest));
  const std::string connect(qvn::fuzz::TakeLine(rest));

  // The password form. A FILE form reads the input's own file: the fuzzer may
  // not name any file of the machine (a device would block the run).
  char password[256] = {0};
  std::string text = form.substr(0, 255);
  const size_t paren = text.find('(');
  if (text.substr(0, paren) == "FILE") {
    const std::string file = qvn::fuzz::WriteTempFile("password", fileText);
    ::chmod(file.c_str(), 0600);  // the owner's alone, or it is refused unread
    text = "FILE(" + file + ")";
  }
  std::memcpy(password, text.data(), std::min<size_t>(text.size(), 255));
  qvn_password_form_for_tests(password);

  qvn::rfc::ConnectParams params;
  std::string error;
  if (qvn::rfc::parseConnectString(connect, params, error)) {
    qvn::rfc::servicePort(params.get("GWSERV"));
    std::string route, system;
    qvn::rfc::splitR3Name(params.get("R3NAME"), route, system);
  }

  for (const char* name : kHostSettings) {
    if (rest.empty()) {
      unsetenv(name);
      continue;
    }
    const std::string value(qvn::fuzz::TakeLine(rest));
    if (value.find('\0') == std::string::npos)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  }
  qvn_host_table_for_tests();
  return 0;
}
