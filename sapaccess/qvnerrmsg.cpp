#include "qvnerrmsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "osv1.h"
#include "qvnlogmsg.h"
#include "saprfc.h"
#include "trc1.h"

namespace {
TRC1_BLOCK trc{"qvnerrmsg", "errmsg"};
char g_blank[] = " ";
}  // namespace

char* Rexception = g_blank;

void reset_Rexception() { Rexception = g_blank; }

void errmsg(int code, const char* function, const char* parameter) {
  if (!function) function = "";
  char codeText[16];
  std::snprintf(codeText, sizeof codeText, "%d", code);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16], date[16], header[64];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::strftime(date, sizeof date, "%m/%d/%Y", &local);
  std::snprintf(header, sizeof header, " RFC ERROR SNAPSHOT at %s on %s", clock, date);

  logmsg(codeText, "E", "errmsg: ", codeText, " *** Failure on call to ", function);

  RFC_ERROR_INFO info;
  std::memset(&info, 0, sizeof info);
  RfcLastError(&info);
  info.key[sizeof info.key - 1] = '\0';
  info.status[sizeof info.status - 1] = '\0';
  info.message[sizeof info.message - 1] = '\0';
  info.intstat[sizeof info.intstat - 1] = '\0';

  // A message that says the same thing twice ("x y x y" around one separator)
  // is shown once; the separator stays.
  size_t len = std::strlen(info.message);
  size_t h = len / 2;
  if (h > 0 && 2 * h + 1 <= len && std::memcmp(info.message, info.message + h + 1, h) == 0)
    info.message[h + 1] = '\0';

  // Only the first word of the parameter is shown (leading blanks stay). The
  // caller's text is left as it is.
  std::string param = parameter ? parameter : "";
  size_t firstNonBlank = param.find_first_not_of(' ');
  if (firstNonBlank != std::string::npos) {
    size_t blank = param.find(' ', firstNonBlank);
    if (blank != std::string::npos) param.resize(blank);
  }

  const char* exception = Rexception ? Rexception : " ";
  logmsg(codeText, "E", "errmsg: ", header);
  logmsg(codeText, "E", "errmsg: ", "   Parameter 1    : ", param.c_str());
  logmsg(codeText, "E", "errmsg: ", "   Error exception: ", exception);
  logmsg(codeText, "E", "errmsg: ", "   Error key      : ", info.key);
  logmsg(codeText, "E", "errmsg: ", "   Error status   : ", info.status);
  logmsg(codeText, "E", "errmsg: ", "   Error message  : ", info.message);
  logmsg(codeText, "E", "errmsg: ", "   Error instat   : ", info.intstat);

  logmsg("001", "L", function, exception, info.message);
  reset_Rexception();
}

void rfc_error(char* text) {
  errmsg(-911, "Fatal RFC error - program ending", text);
  if (TRC1_Flags(&trc) & 0x100)
    TRC1_Printf(&trc, TRC1_POS, "Fatal RFC error - Process terminating with exit code %d", -911);
  qvn_fatal_exit(-911);
}

void qvn_fatal_exit(int code) {
  // The client port's token goes with the agent, as on an orderly stop.
  qvn::fw::RemoveFilesAtFatalExit();
  // The trace and log write each line through at once; what may still sit in
  // a stdio buffer is flushed here, since _Exit does not.
  std::fflush(nullptr);
  std::_Exit(code);
}
