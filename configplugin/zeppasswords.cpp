#include "zeppasswords.h"

#include <climits>

#include "settings.h"
#include "zep.h"

namespace qvn::conf {

namespace {

// The output is the framework's; exactly `outlen` bytes of it are taken, and
// it is released after every attempt, successful or not.
int takeOutput(int rc, char* output, int outlen, std::string& out) {
  Wipe(out);
  if (rc == 0 && output != nullptr && outlen >= 0)
    out.assign(output, static_cast<std::size_t>(outlen));
  ZEP_Free(output);
  return rc;
}

}  // namespace

int ZepPasswordService::decrypt(const std::string& text, std::string& out) {
  if (text.size() > INT_MAX) return ZEP_E_ARG;
  char* output = nullptr;
  int outlen = 0;
  int rc = ZEP_Decrypt(text.c_str(), static_cast<int>(text.size()), &output, &outlen);
  return takeOutput(rc, output, outlen, out);
}

int ZepPasswordService::encrypt(const std::string& text, std::string& out) {
  if (text.size() > INT_MAX) return ZEP_E_ARG;
  char* output = nullptr;
  int outlen = 0;
  int rc = ZEP_Encrypt(text.c_str(), static_cast<int>(text.size()), &output, &outlen, "AES256",
                       "default");
  return takeOutput(rc, output, outlen, out);
}

}  // namespace qvn::conf
