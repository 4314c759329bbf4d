// vn_xa: command line, instance naming, instance file names and the
// framework's configuration command.
#include "qvn_xa.h"

#include <cstdarg>
#include <cstring>

#include "jfo_util.h"
#include "osv1.h"
#include "qvn_xa_trace.h"
#include "trc1.h"

using JFO::String;
using qvn_xa_detail::Traced;

namespace {

// Dispatches a two-character switch to the put, get, remove or name operation and holds the
// helpers these share. An MSN passes through getInstanceName, whose result feeds generateFileName
// and, after a put, getConfigGetCommand and runConfigCommand. The name becomes part of file paths
// and of a command, so isSafeInstanceName has to accept it before it is handed on. Results go to
// standard output, while errorLine sends diagnostics to standard error with text built by vformat.
String vformat(const char* format, va_list ap) {
  va_list copy;
  // The measuring call uses up the list it is given, so it works on a copy and leaves ap intact
  // for the call that writes.
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return String();
  // The extra byte takes the terminating NUL that vsnprintf writes, and the resize drops it again.
  // For "abc", n is 3, the buffer has 4 bytes and the result 3.
  String text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, ap);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A null pointer must not reach a %s conversion, so a missing MSN is shown as empty text.
const char* shown(const char* msn) { return msn != nullptr ? msn : ""; }

}  // namespace

void errorLine(TRC1_BLOCK* unit, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const String message = vformat(format, ap);
  va_end(ap);
  std::fprintf(stderr, "Error line(%d): %s\n", number, message.c_str());
  std::fflush(stderr);
  // The finished message goes through "%s", so a percent sign in an MSN or a path is not read as a
  // format a second time.
  if (TRC1_Flags(unit) & 0x80) TRC1_Printf(unit, number, "%s", message.c_str());
}

// Compares explicit ASCII ranges instead of asking the C library, so the answer does not depend on
// the locale and bytes above 0x7f are refused.
bool isSafeInstanceName(const String& name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '@' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void usage() {
  static const char* const lines[] = {
      "Usage (where MSN is the Managed System Name):",
      "  -p <MSN>  #Sets the config for the given instance. <MSN> can be left blank",
      "            #for a single instance agent, or when creating a new agent instance",
      "  -g <MSN>  #Gets the config for the given instance. <MSN> can be empty for",
      "            #single instance or default instance.",
      "  -r <MSN>  #Removes the configuration for the given agent instance",
      "  -i <MSN>  #Returns the agent's instance name from the given MSN. This can be",
      "            #used to start/stop agent instances. Agents that do not support",
      "            #multiple instances return nothing.",
  };
  static TRC1_BLOCK trc{"qvn_xa", "usage"};
  Traced t(&trc);
  for (const char* line : lines) std::fprintf(stderr, "%s\n", line);
}

// Takes the text before the first hyphen as the instance name: "PRD-host:SAP" gives "PRD". A null
// MSN clears the output, while the other refusals leave it as it was, so callers must go by the
// return value.
bool getInstanceName(const char* msn, String& instanceName) {
  static TRC1_BLOCK trc{"qvn_xa", "getInstanceName"};
  Traced t(&trc);
  if (msn == nullptr) {
    instanceName.clear();
    return t.result(false);
  }
  auto refuse = [&](const String& name) {
    if (t.flags() & 0x80)
      TRC1_Printf(&trc, TRC1_POS,
                  "Instance name refused, it may hold only letters, digits and _.:@+: %s",
                  name.c_str());
    return t.result(false);
  };
  const char* hyphen = std::strchr(msn, '-');
  if (hyphen == nullptr) {
    // Without a hyphen only a text of exactly 32 characters is accepted, and then it is the name
    // as a whole. The error line is a notice here: the result is still true.
    if (std::strlen(msn) == 32) {
      if (!isSafeInstanceName(msn)) return refuse(msn);
      errorLine(
          &trc, 194,
          "Invalid MSN format - MSN does not contain any colons, consists only of SUBSYSTEM_ID: %s",
          msn);
      instanceName = msn;
      return t.result(true);
    }
    errorLine(&trc, 217, "Invalid MSN format: %s", msn);
    return t.result(false);
  }
  const String name(msn, static_cast<std::size_t>(hyphen - msn));
  if (!isSafeInstanceName(name)) return refuse(name);
  instanceName = name;
  // These two lines also only report. "PRD-" and "PRD-host" each print a message, yet both yield
  // "PRD" and true.
  if (hyphen[1] == '\0')
    errorLine(&trc, 209, "Invalid MSN format - MSN consists of the SUBSYSTEM_ID: %s", msn);
  else if (std::strchr(hyphen + 1, ':') == nullptr)
    errorLine(&trc, 206, "Invalid MSN format - MSN contains only a single colon: %s", msn);
  return t.result(true);
}

int doGetInstance(const char* msn) {
  static TRC1_BLOCK trc{"qvn_xa", "doGetInstance"};
  Traced t(&trc);
  String instanceName;
  if (getInstanceName(msn, instanceName)) {
    // Standard output gets nothing but the name, so a script can capture it; messages go to
    // standard error.
    std::printf("%s\n", instanceName.c_str());
    return t.result(0);
  }
  errorLine(&trc, 244, "Invalid format for MSN: %s.", shown(msn));
  return t.result(2);
}

int doRemoveInstance(const char* msn) {
  static TRC1_BLOCK trc{"qvn_xa", "doRemoveInstance"};
  Traced t(&trc);
  String instanceName;
  if (!getInstanceName(msn, instanceName)) {
    errorLine(&trc, 288, "Invalid format for MSN: %s.", shown(msn));
    return t.result(2);
  }
  if (t.flags() & 0x01) TRC1_Printf(&trc, TRC1_POS, "Removing instance: %s", instanceName.c_str());
  String tmpFile, dplyFile;
  // Both names are built because generateFileName yields them as a pair, but only the temporary
  // file is deleted. A missing directory and a failed deletion both end with 3.
  if (!generateFileName(instanceName, tmpFile, dplyFile)) return t.result(3);
  if (!JFO::Util::deleteFile(tmpFile)) {
    errorLine(&trc, 275, "Unable to delete file: %s", tmpFile.c_str());
    return t.result(3);
  }
  return t.result(0);
}

bool generateFileName(const String& instanceName, String& tmpFile, String& dplyFile) {
  static TRC1_BLOCK trc{"qvn_xa", "generateFileName"};
  Traced t(&trc);
  // Both names come from the same directory; either both are built or the
  // caller gets neither (a half-built pair would name a file elsewhere).
  bool ok = true;
  if (JFO::Util::getVarnellConfigDir(tmpFile)) {
    if (t.flags() & 0x01) TRC1_Printf(&trc, TRC1_POS, "InstanceName  is %s", instanceName.c_str());
    // The name is appended straight to the directory text, with no separator added here. Instance
    // "PRD" gives ".vn_PRD.tmp" for this file and "vn_PRD.dply" for the deploy file. One operand
    // must be a String, since two character pointers cannot be added.
    tmpFile += String(".") + PC + "_" + instanceName + ".tmp";
    if (t.flags() & 0x01)
      TRC1_Printf(&trc, TRC1_POS, "Creating Config file named %s", tmpFile.c_str());
  } else {
    errorLine(&trc, 321, "%s is not defined", JFO::VARNELLHOME);
    ok = false;
  }
  if (JFO::Util::getVarnellConfigDir(dplyFile)) {
    if (t.flags() & 0x01) TRC1_Printf(&trc, TRC1_POS, "InstanceName  is %s", instanceName.c_str());
    dplyFile += String(PC) + "_" + instanceName + ".dply";
    if (t.flags() & 0x01)
      TRC1_Printf(&trc, TRC1_POS, "Creating Config file named %s", dplyFile.c_str());
  } else {
    errorLine(&trc, 340, "%s is not defined", JFO::VARNELLHOME);
    ok = false;
  }
  return t.result(ok);
}

bool getConfigGetCommand(const String& productCode, String& command, const char* tmpFile,
                         const String& instanceName) {
  static TRC1_BLOCK trc{"qvn_xa", "getConfigGetCommand"};
  Traced t(&trc);
  if (!JFO::Util::getVarnellHomeDir(command)) {
    if (t.flags() & 0x80)
      TRC1_Printf(&trc, TRC1_POS, "Could not get path to path to <%s>", JFO::VARNELLHOME);
    return t.result(false);
  }
  command += "bin/VarnellConfig";
  // The existence test needs the bare path, so it comes before the quoting below.
  if (!JFO::Util::pathExists(command)) {
    if (t.flags() & 0x80)
      TRC1_Printf(&trc, TRC1_POS, "config executable does not exist: %s", command.c_str());
    return t.result(false);
  }
  // The command runs without a shell; a path with blanks or an empty
  // instance name is quoted so that each stays one argument.
  command = JFO::Util::quoteWord(command);
  command += " -A ";
  command += " -o ";
  command += JFO::Util::quoteWord(instanceName);
  command += " -p ";
  command += JFO::Util::quoteWord(tmpFile);
  command += " ";
  // The product code is the last argument and goes in unquoted, so it has to be a single plain
  // word, as PC is.
  command += productCode;
  if (t.flags() & 0x01) TRC1_Printf(&trc, TRC1_POS, "command line contents: %s", command.c_str());
  return t.result(true);
}

int runConfigCommand(const String& command) {
  static TRC1_BLOCK trc{"qvn_xa", "runConfigCommand"};
  Traced t(&trc);
  // This value is returned unless runCommand stores another one. As a process exit status, -1
  // appears as 255.
  int exitCode = -1;
  String output, error;
  if (!JFO::Util::runCommand(command, exitCode, output, error, String(), false)) {
    if (t.flags() & 0x80)
      TRC1_Printf(&trc, TRC1_POS, "Unable to execute command to get config data");
  }
  return t.result(exitCode);
}

int qvn_xa_main(int argc, char** argv) {
  // Receives the address of argc and may change it, so the argument count is checked only
  // afterwards.
  OSV1_Main(&argc, argv, "qvn_xa");
  static TRC1_BLOCK trc{"qvn_xa", "main"};
  Traced t(&trc);
  if (argc != 2 && argc != 3) {
    usage();
    return t.result(1);
  }
  // With a length of exactly 2, argv[1][1] in the switch below is a real character and not the
  // terminator.
  if (std::strlen(argv[1]) != 2) {
    usage();
    return t.result(1);
  }
  // An empty argument counts as none. With a null MSN, put takes the name from the stream, get
  // prints nothing and returns 0, and remove and name end with 2.
  const char* msn = argc == 3 && argv[2][0] != '\0' ? argv[2] : nullptr;
  int rc = 1;
  switch (argv[1][1]) {
    case 'p':
      rc = doConfigPut(msn);
      break;
    case 'g':
      rc = doConfigGet(msn);
      break;
    case 'r':
      rc = doRemoveInstance(msn);
      break;
    case 'i':
      rc = doGetInstance(msn);
      break;
    default:
      std::fprintf(stderr, "Unknown switch: -%c.\n", argv[1][1]);
      rc = 1;
      break;
  }
  std::fflush(stdout);
  return t.result(rc);
}
