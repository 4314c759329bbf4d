#include "rfc_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "agent_messages.h"
#include "fwfiles.h"
#include "internal/sapaccess_state.h"
#include "osv1.h"
#include "qvn_socket.h"
#include "qvnerrmsg.h"
#include "qvnlogmsg.h"
#include "qvnpath.h"
#include "rfc_aparms.h"
#include "thread_slot.h"
#include "trc1.h"
#include "zep.h"

RFC_HANDLE Rfchandle = 0;
rfcopen_parms Rfcparms;
int CloseRfc = 0;
RFC_ENV Rfcerror = {rfc_error, nullptr};

namespace qvn::sapaccess::connection {

std::mutex g_stateLock;  // first-call flag and the default password
int g_firstCall = 1;
// 0: no upper-case pass yet; 1: such a pass has started; 2: the last
// successful open used the upper-cased password (the next open tries it
// first). An open that succeeds with the password as given sets it back to 0,
// so a failed logon is not repeated at every reconnect.
int g_upperCaseMemory = 0;
std::string g_defaultPassword;
// Set by the agent: non-zero once its stop has been asked for.
std::atomic<int (*)()> g_stopCheck{nullptr};
// Set by the utilities: tells the user why no password could be had.
std::atomic<void (*)(const char*)> g_passwordProblemTeller{nullptr};

}  // namespace qvn::sapaccess::connection

using namespace qvn::sapaccess::connection;

namespace {

TRC1_BLOCK trc{"rfc_open", "rfc_open"};

constexpr const char* kVerifyLogon = "/VANTOR/ORQ_VERIFY_LOGON";
constexpr size_t kPasswordSize = 256;  // at most 255 characters
constexpr size_t kUserSize = 13;       // at most 12 characters
std::once_flag g_rfcInitOnce;
constexpr const char* kDefaultPasswordVariable = "QVNDEFAULTPASSWORD";

const struct {
  char code[3];
  char key[2];
} SAP_Languages[32] = {
    {"BG", "W"}, {"CA", "c"}, {"ZH", "1"}, {"ZF", "M"}, {"HR", "6"}, {"CS", "C"}, {"DA", "K"},
    {"NL", "N"}, {"EN", "E"}, {"FI", "U"}, {"FR", "F"}, {"DE", "D"}, {"EL", "G"}, {"HE", "B"},
    {"HU", "H"}, {"IS", "b"}, {"IT", "I"}, {"JA", "J"}, {"KO", "3"}, {"NO", "O"}, {"PL", "L"},
    {"PT", "P"}, {"RO", "4"}, {"RU", "R"}, {"SR", "0"}, {"SH", "d"}, {"SK", "Q"}, {"SL", "5"},
    {"ES", "S"}, {"SV", "V"}, {"TH", "2"}, {"TR", "T"},
};

void wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

// Copies `value` into dst[width + 1]: cut at its first blank (when `cut`),
// then truncated to `width` characters.
void copyValue(char* dst, size_t width, const char* value, bool cut = true) {
  size_t n = 0;
  while (value[n] && n < width && !(cut && value[n] == ' ')) ++n;
  std::memcpy(dst, value, n);
  dst[n] = '\0';
}

// Reads a variable; nullptr when it is not set. An unset variable with a
// 044 insert writes operator message 044.
const char* readEnv(const char* name, const char* insert044 = nullptr) {
  const char* v = OSV1_GetEnv(name);
  if (!v && insert044) logmsg("044", "L", "", insert044);
  return v;
}

// The first two characters right-aligned over "00" ("7" gives "07").
void padded2(char* dst, const char* text) {
  size_t n = std::strlen(text);
  if (n >= 2) {
    dst[0] = text[0];
    dst[1] = text[1];
  } else if (n == 1) {
    dst[0] = '0';
    dst[1] = text[0];
  } else {
    dst[0] = dst[1] = '0';
  }
  dst[2] = '\0';
}

void loadEntry(rfcopen_parms* parms, const HostEntry& e) {
  std::memcpy(parms->host, e.host, sizeof parms->host);
  std::memcpy(parms->sysnrc, e.sysnrc, sizeof parms->sysnrc);
  std::memcpy(parms->gateway, e.gateway, sizeof parms->gateway);
  std::memcpy(parms->gatewaysvc, e.gatewaysvc, sizeof parms->gatewaysvc);
}

}  // namespace

// Application-server mode: the three host entries (index 1..3).
void qvn::sapaccess::connection::readHostTable(HostEntry hosts[4]) {
  std::memset(hosts, 0, sizeof(HostEntry) * 4);
  char buf[256];

  const char* v = OSV1_GetEnv("SAPHOST1");
  if (!v) v = readEnv("SAPHOST", "SAPHOST");
  if (v) {
    copyValue(hosts[1].host, 64, v);
  } else {
    char name[256] = {0};
    if (qvn::sock::startup() && gethostname(name, sizeof name - 1) == 0 && name[0])
      copyValue(hosts[1].host, 64, name, false);
    else
      std::strcpy(hosts[1].host, " ");
  }
  for (int i = 2; i <= 3; ++i) {
    std::snprintf(buf, sizeof buf, "SAPHOST%d", i);
    if (const char* h = OSV1_GetEnv(buf)) copyValue(hosts[i].host, 64, h);
  }

  v = OSV1_GetEnv("SAPGATEWAY1");
  if (!v) v = OSV1_GetEnv("SAPGATEWAY");
  if (v) copyValue(hosts[1].gateway, 64, v);
  if (!v || !hosts[1].gateway[0]) {
    if (!v) logmsg("044", "L", "", "SAPGATEWAY");
    std::memcpy(hosts[1].gateway, hosts[1].host, sizeof hosts[1].gateway);
  }
  for (int i = 2; i <= 3; ++i) {
    std::snprintf(buf, sizeof buf, "SAPGATEWAY%d", i);
    if (const char* g = OSV1_GetEnv(buf)) copyValue(hosts[i].gateway, 64, g);
    if (!hosts[i].gateway[0]) std::memcpy(hosts[i].gateway, hosts[i].host, sizeof hosts[i].gateway);
  }

  if ((v = readEnv("SAPSYSTEMNUMBER", "SAPSYSTEMNUMBER"))) {
    char two[3];
    copyValue(two, 2, v);
    padded2(hosts[1].sysnrc, two);
  } else {
    std::strcpy(hosts[1].sysnrc, "00");
  }
  hosts[1].sysnr = std::atoi(hosts[1].sysnrc);
  for (int i = 2; i <= 3; ++i) {
    std::snprintf(buf, sizeof buf, "SAPSYSTEMNUMBER%d", i);
    if (const char* n = OSV1_GetEnv(buf))
      copyValue(hosts[i].sysnrc, 2, n);
    else
      std::strcpy(hosts[i].sysnrc, "00");
    hosts[i].sysnr = std::atoi(hosts[i].sysnrc);
  }

  if ((v = readEnv("SAPGATEWAYSERVICE", "SAPGATEWAYSERVICE")))
    copyValue(hosts[1].gatewaysvc, 32, v);
  else
    std::snprintf(hosts[1].gatewaysvc, sizeof hosts[1].gatewaysvc, "33%s", hosts[1].sysnrc);
  for (int i = 2; i <= 3; ++i) {
    std::snprintf(buf, sizeof buf, "SAPGATEWAYSERVICE%d", i);
    if (const char* s = OSV1_GetEnv(buf)) {
      copyValue(hosts[i].gatewaysvc, 32, s);
    } else {
      // The default follows the entry's own system number.
      char own[3];
      padded2(own, hosts[i].sysnrc);
      std::snprintf(hosts[i].gatewaysvc, sizeof hosts[i].gatewaysvc, "33%s", own);
    }
  }
}

namespace {

// Why no password could be had (never the password itself): an error line,
// and told where the process asked for it.
void passwordProblem(const std::string& text) {
  logmsg("-300", "E", "rfc_open: ", text.c_str());
  if (void (*tell)(const char*) = g_passwordProblemTeller.load()) tell(text.c_str());
}

// Reads the password from a password file: the text up to the first blank or
// line end among the first 256 bytes. A file that cannot be read, or whose
// password is longer than 255 characters, fails the open.
PasswordResult readPasswordFile(const char* argument, char* password) {
  std::string name = (argument && argument[0]) ? argument : "QVN.PWD";
  // Up to the last ")": the configuration plug-in writes "FILE(<path>)", and a
  // path may hold parentheses of its own ("Program Files (x86)").
  size_t close = name.rfind(')');
  if (close != std::string::npos) name.resize(close);
  if (name.empty()) name = "QVN.PWD";

  std::string why;
  FILE* f = qvn::fw::OpenInputStream(name, &why);
  std::string opened = name;
  if (!f) {
    // A directory holds the file as QVN.PWD; what is wrong is then told of
    // that file.
    struct stat st {};
    const bool directory = ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::string secondWhy;
    f = qvn::fw::OpenInputStream(opened = qvn_path_join(name, "QVN.PWD"), &secondWhy);
    if (directory) why = secondWhy;
  }
  if (!f) {
    passwordProblem("Unable to read the password file " + why);
    return PasswordResult::failed;
  }
  // A password that others may read is no secret: refused as a key file
  // like it is.
  if (qvn::fw::RefusedAsOpenToOthers(::fileno(f), opened, "password file")) {
    std::fclose(f);
    passwordProblem("The password file may be read by others (chmod 600 it): " + opened);
    return PasswordResult::failed;
  }
  char buf[kPasswordSize + 1];
  std::memset(buf, 0, sizeof buf);
  size_t n = std::fread(buf, 1, kPasswordSize, f);
  const int readError = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  size_t end = 0;
  while (end < n && buf[end] != ' ' && buf[end] != '\n' && buf[end] != '\r' && buf[end] != '\0')
    ++end;
  PasswordResult result = PasswordResult::ok;
  if (readError != 0) {
    passwordProblem("Unable to read the password file " + opened + ": " +
                    std::strerror(readError));
    result = PasswordResult::failed;
  } else if (end >= kPasswordSize) {
    passwordProblem("The password in the password file is longer than 255 characters: " + opened);
    result = PasswordResult::failed;
  } else {
    std::memcpy(password, buf, end);
    password[end] = '\0';
  }
  wipe(buf, sizeof buf);
  return result;
}

}  // namespace

// The password forms: cut at "(", "FILE(<path>)", and the encrypted form.
PasswordResult qvn::sapaccess::connection::resolvePassword(char* password) {
  char* paren = std::strchr(password, '(');
  const char* argument = nullptr;
  if (paren) {
    *paren = '\0';
    argument = paren + 1;
  }
  if (std::strcmp(password, "FILE") == 0) {
    std::string arg = argument ? argument : "";
    PasswordResult r = readPasswordFile(arg.c_str(), password);
    wipe(arg.data(), arg.size());
    if (r != PasswordResult::ok) {
      wipe(password, kPasswordSize);
      return r;
    }
  } else if (paren) {
    // The text after the "(" is no part of a plain password.
    wipe(paren + 1, std::strlen(paren + 1));
  }

  while (std::strstr(password, ZEP_TAG)) {
    char* out = nullptr;
    int outlen = 0;
    int rc = ZEP_Decrypt(password, static_cast<int>(std::strlen(password)), &out, &outlen);
    // A text whose tag is not at its start comes back unchanged; it would be
    // decrypted for ever.
    if (rc == 0 && out && std::strcmp(out, password) == 0) rc = ZEP_E_MALFORMED;
    if (rc != 0) {
      std::memset(password, ' ', kPasswordSize - 1);
      password[0] = '\0';
      // Operators and log readers match this error line as it stands; why
      // the key failed goes on a line of its own.
      passwordProblem(
          "An error occurred during password decryption. Return code: " + std::to_string(rc) + ".");
      // The key comes from KEYFILE_DIR: one that names a directory of an
      // older key, or none, is the usual cause, so it is told with it.
      std::string why = std::string("Password decryption: ") + qvn::fw::ZepErrorText(rc);
      const char* keys = OSV1_GetEnv("KEYFILE_DIR");
      if (keys != nullptr && *keys != '\0') why += std::string("; KEYFILE_DIR is ") + keys;
      if (TRC1_Flags(&trc) & 0x80) TRC1_Printf(&trc, TRC1_POS, "%s", why.c_str());
      if (void (*tell)(const char*) = g_passwordProblemTeller.load()) tell(why.c_str());
      ZEP_Free(out);
      return PasswordResult::failed;
    }
    if (outlen < 0 || static_cast<size_t>(outlen) >= kPasswordSize || !out) {
      wipe(password, kPasswordSize);
      passwordProblem("The decrypted password is longer than 255 characters.");
      ZEP_Free(out);
      return PasswordResult::failed;
    }
    std::memcpy(password, out, static_cast<size_t>(outlen));
    password[outlen] = '\0';
    ZEP_Free(out);
  }
  return PasswordResult::ok;
}

namespace {

void upperCase(char* text) {
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

bool usable(RFC_HANDLE h) { return h != 0 && RfcIsValidHandle(h) == 0; }

void closeQuietly(RFC_HANDLE h) { rfc_close_handle(&h); }

// One call of the logon check; true when it succeeds.
bool verifyLogon(RFC_HANDLE h) {
  RFC_PARAMETER exporting[1] = {};
  RFC_PARAMETER importing[1] = {};
  RFC_TABLE tables[1] = {};
  try {
    return RfcCallReceive(h, kVerifyLogon, exporting, importing, tables, &Rexception) == RFC_OK;
  } catch (const RfcLibraryException&) {
    return false;
  }
}

void appendPair(std::string& s, const char* key, const char* value) {
  if (!s.empty()) s += ' ';
  s += key;
  s += "=\"";
  s += value;
  s += '"';
}

void failureDump(RFC_HANDLE h, const rfcopen_parms* parms, const char* host, const char* gateway,
                 int sysnr1, const char* user) {
  logmsg("300", "L", host, gateway);
  char num[32];
  logmsg("-300", "E", "rfc_open: ", "Unable to complete RFC Open");
  std::snprintf(num, sizeof num, "%u", h);
  logmsg("-300", "E", "rfc_open:    RFC Handle.........", num);
  logmsg("-300", "E", "rfc_open:    SAPSYSTEMNAME.......", parms->sysname);
  logmsg("-300", "E", "rfc_open:    SAPHOST............", host);
  std::snprintf(num, sizeof num, "%d", sysnr1);
  logmsg("-300", "E", "rfc_open:    SAPSYSTEMNUMBER....", num);
  logmsg("-300", "E", "rfc_open:    SAPGATEWAY.........", gateway);
  logmsg("-300", "E", "rfc_open:    SAPGATEWAYSERVICE..", parms->gatewaysvc);
  logmsg("-300", "E", "rfc_open:    SAPCLIENT..........", parms->client);
  logmsg("-300", "E", "rfc_open:    SAPUSER............", user);
  logmsg("-300", "E", "rfc_open:\tSAPLOGONGROUP......", parms->logongroup);
  logmsg("-300", "E", "rfc_open:\tSAPMSGSERVER.......", parms->msgserver);
  logmsg("-300", "E", "rfc_open:\tSAPMSGSERVICE......", parms->msgservice);
  logmsg("-300", "E", "rfc_open:\tSAPROUTESTRING.....", parms->routestring);
  logmsg("-300", "E", "rfc_open:    SAPPASSWORD........", "(not displayed)");
  logmsg("-300", "E", "rfc_open:    SAPLANGUAGE........", parms->language);
  std::snprintf(num, sizeof num, "%d", std::atoi(parms->tracec));
  logmsg("-300", "E", "rfc_open:    SAPTRACE...........", num);
  logmsg("-300", "E", "rfc_open: If unable to correct the problem set the environment variable");
  logmsg("-300", "E", "rfc_open: SAPTRACE=1 and restart the qvnagent. View the trace in file");
  logmsg("-300", "E", "rfc_open: dev_rfc or rfcNNNN_NNNN.trc");
}

void traceAttributes(RFC_HANDLE h) {
  RFC_ATTRIBUTES a;
  std::memset(&a, 0, sizeof a);
  if (RfcGetAttributes(h, &a) == 0) {
    std::string s;
    appendPair(s, "dest", a.dest);
    appendPair(s, "own_host", a.own_host);
    appendPair(s, "partner_host", a.partner_host);
    appendPair(s, "systnr", a.systnr);
    appendPair(s, "sysid", a.sysid);
    appendPair(s, "partner_codepage", a.partner_codepage);
    appendPair(s, "partner_rel", a.partner_rel);
    appendPair(s, "pcs", a.pcs);
    appendPair(s, "real_partner_codepage", a.real_partner_codepage);
    TRC1_Printf(&trc, TRC1_POS,
                "Rfc connecting successfully. The actual connection information is: %s", s.c_str());
  } else {
    TRC1_Printf(&trc, TRC1_POS,
                "Failed to call RfcGetAttributes to get the useful connection information");
  }
}

// Every value of the connect string goes between double quotes, and a quoted
// value ends at the next double quote: a value holding one would end early
// and could add or override pairs of the connect string. The name of the
// first setting of an attempt (type 1: logon group, 2: the application-server
// entry loaded in `parms`, number `entry`, 0 when not known) that holds one;
// empty when none does.
std::string quotedSetting(const rfcopen_parms* parms, const char* user, const char* password,
                          int type, int entry) {
  struct Setting {
    const char* name;
    const char* value;
    bool perEntry;
  };
  const bool group = type == 1;
  const Setting settings[] = {{"SAPCLIENT", parms->client, false},
                              {"SAPUSER", user, false},
                              {"SAPPASSWORD", password, false},
                              {"SAPLANGUAGE", parms->language, false},
                              {"SAPTRACE", parms->tracec, false},
                              {"SAPMSGSERVER", group ? parms->msgserver : nullptr, false},
                              {"SAPMSGSERVICE", group ? parms->msgservice : nullptr, false},
                              {"SAPROUTESTRING", group ? parms->routestring : nullptr, false},
                              {"SAPSYSTEMNAME", group ? parms->sysname : nullptr, false},
                              {"SAPLOGONGROUP", group ? parms->logongroup : nullptr, false},
                              {"SAPHOST", group ? nullptr : parms->host, true},
                              {"SAPGATEWAY", group ? nullptr : parms->gateway, true},
                              {"SAPGATEWAYSERVICE", group ? nullptr : parms->gatewaysvc, true}};
  for (const Setting& setting : settings) {
    if (setting.value == nullptr || std::strchr(setting.value, '"') == nullptr) continue;
    std::string name = setting.name;
    if (setting.perEntry && entry > 1) name += std::to_string(entry);
    return name;
  }
  return std::string();
}

void refuseQuoted(const std::string& name) {
  const std::string text =
      name + " holds a double quote, which the connection parameters cannot carry";
  logmsg("-300", "E", "rfc_open: ", text.c_str());
  agent_message.setf(0, "QVN5000E", "%s", text.c_str());
}

// The default password: QVNDEFAULTPASSWORD when it is set, else the value
// given to rfc_set_default_password. Never traced or logged.
std::string defaultPassword() {
  if (const char* v = OSV1_GetEnv(kDefaultPasswordVariable)) return v;
  std::lock_guard<std::mutex> hold(g_stateLock);
  return g_defaultPassword;
}

}  // namespace

void rfc_close_connection() { rfc_close_handle(&Rfchandle); }

void myRfcInit() { RfcInit(); }

const char* rfc_default_password() {
  // A slot, not a thread_local string: the calling thread may end (see
  // thread_slot.h).
  static thread_local qvn::fw::ThreadSlot<std::string> slot;
  std::string& copy = slot.get();
  if (!copy.empty()) wipe(copy.data(), copy.size());
  copy = defaultPassword();
  return copy.c_str();
}

void rfc_set_stop_check(int (*check)()) { g_stopCheck.store(check); }

void rfc_set_password_problem_teller(void (*tell)(const char* text)) {
  g_passwordProblemTeller.store(tell);
}

void rfc_set_default_password(const char* password) {
  std::lock_guard<std::mutex> hold(g_stateLock);
  if (!g_defaultPassword.empty()) wipe(g_defaultPassword.data(), g_defaultPassword.size());
  g_defaultPassword = password ? password : "";
}

void adjust_language(char* language) {
  for (const auto& l : SAP_Languages) {
    if (std::strcmp(language, l.code) == 0) {
      std::strcpy(language, l.key);
      return;
    }
  }
  std::strcpy(language, "E");
}

namespace {
// One logon-group setting: read (message 044 when unset), copied into its
// field or cleared, and traced. Returns whether it was set.
bool readLogonGroupValue(const char* name, const char* insert044, char* field, size_t width,
                         bool cut = true) {
  const char* v = readEnv(name, insert044);
  if (v)
    copyValue(field, width, v, cut);
  else
    field[0] = '\0';
  const std::string label = std::string("#LGRP: ") + name + " = ";
  logmsg("000", "T", label.c_str(), v ? field : "");
  return v != nullptr;
}
}  // namespace

void rfc_get_logon_grp_params(rfcopen_parms* parms) {
  if (!readLogonGroupValue("SAPLOGONGROUP", "SAPLOGONGROUP", parms->logongroup, 99, false)) return;
  readLogonGroupValue("SAPMSGSERVER", "SAPMSGSERVER", parms->msgserver, 64);
  readLogonGroupValue("SAPMSGSERVICE", "SAPMSGSERVICE", parms->msgservice, 64);
  readLogonGroupValue("SAPROUTESTRING", "SAPROUTESTRING which is optional", parms->routestring, 79);
}

int rfc_get_connection(RFC_HANDLE* handle, rfcopen_parms* parms, const char* user,
                       const char* password, int sysnr, int type) {
  unsigned flags = TRC1_Flags(&trc);
  std::string connect, masked;
  char num[16];
  if (type == 1) {
    if (parms->routestring[0])
      std::snprintf(parms->r3name, sizeof parms->r3name, "%s%s", parms->routestring,
                    parms->sysname);
    else
      std::snprintf(parms->r3name, sizeof parms->r3name, "%s", parms->sysname);
    if (flags & 0x80)
      TRC1_Printf(&trc, TRC1_POS, "Open RFC connection via using logon group mode, R3Name is %s",
                  parms->r3name);
  } else {
    if (flags & 0x80)
      TRC1_Printf(&trc, TRC1_POS, "Open RFC connection via using application server mode");
  }
  if (const std::string quoted = quotedSetting(parms, user, password, type, 0); !quoted.empty()) {
    refuseQuoted(quoted);
    return 0;
  }

  for (int copy = 0; copy < 2; ++copy) {
    std::string& s = copy == 0 ? connect : masked;
    appendPair(s, "TYPE", "3");
    appendPair(s, "CLIENT", parms->client);
    appendPair(s, "USER", user);
    appendPair(s, "PASSWD", copy == 0 ? password : "*********");
    appendPair(s, "TOUPPER", "0");
    appendPair(s, "LANG", parms->language);
    if (type == 1) {
      appendPair(s, "MSHOST", parms->msgserver);
      appendPair(s, "MSSERV", parms->msgservice);
      appendPair(s, "R3NAME", parms->r3name);
      appendPair(s, "GROUP", parms->logongroup);
    } else {
      std::snprintf(num, sizeof num, "%02d", sysnr);
      appendPair(s, "SYSNR", num);
      appendPair(s, "ASHOST", parms->host);
      appendPair(s, "GWHOST", parms->gateway);
      appendPair(s, "GWSERV", parms->gatewaysvc);
    }
    appendPair(s, "TRACE", parms->tracec);
  }
  logmsg("000", "T", "connection parameter for RfcOpenEx(): '", masked.c_str(), "'");
  if (flags & 0x80) {
    const char* q = OSV1_GetEnv("QVNTRACE");
    if (q && (std::strtol(q, nullptr, 10) & 2))
      TRC1_Printf(&trc, TRC1_POS, "connection parameter for RfcOpenEx():  '%s'", masked.c_str());
  }

  agent_message.clear(0);
  RFC_ERROR_INFO_EX error;
  std::memset(&error, 0, sizeof error);
  RFC_HANDLE h = 0;
  try {
    h = RfcOpenEx(connect.c_str(), &error);
  } catch (const RfcLibraryException& e) {
    h = 0;
    if (!error.message[0]) std::snprintf(error.message, sizeof error.message, "%s", e.what());
  }
  wipe(connect.data(), connect.size());
  error.key[sizeof error.key - 1] = '\0';
  error.message[sizeof error.message - 1] = '\0';

  if (usable(h)) {
    *handle = h;
    if (flags & 0x01)
      TRC1_Printf(&trc, TRC1_POS, "RFC connection successful opened '%d'", static_cast<int>(h));
    return 0;
  }
  logmsg("000", "T", "error grp: '", error.key, "'");
  logmsg("000", "T", "error msg: '", error.message, "'");
  reset_Rexception();
  errmsg(-300, "RFC Open Connection", " ");
  RfcAbort(0, nullptr);
  closeQuietly(0);
  if (h) closeQuietly(h);
  if (type == 2)
    agent_message.setf(0, "QVN5000E", "%s_%s_%s: %s", parms->host, parms->sysname, parms->sysnrc,
                       error.message);
  else
    agent_message.setf(0, "QVN5000E", "%s_%s_%s_%s: %s", parms->logongroup, parms->msgserver,
                       parms->msgservice, parms->routestring, error.message);
  return 0;
}

int rfc_open(RFC_HANDLE* handle, rfcopen_parms* parms) {
  {
    std::lock_guard<std::mutex> hold(g_stateLock);
    if (g_firstCall) {
      std::call_once(g_rfcInitOnce, myRfcInit);
      RfcEnvironment(&Rfcerror);
      g_firstCall = 0;
    }
  }
  unsigned flags = TRC1_Flags(&trc);

  if (*handle != 0 && RfcIsValidHandle(*handle) == 0) {
    if (verifyLogon(*handle)) return 0;
    errmsg(-201, kVerifyLogon, " ");
    closeQuietly(*handle);
    *handle = 0;
  }

  HostEntry hosts[4];
  std::memset(hosts, 0, sizeof hosts);
  rfc_get_logon_grp_params(parms);
  int type = parms->logongroup[0] ? 1 : 2;
  if (type == 2) {
    readHostTable(hosts);
    loadEntry(parms, hosts[1]);
  }

  const char* v = readEnv("SAPSYSTEMNAME", "SAPSYSTEMNAME");
  if (v)
    copyValue(parms->sysname, 6, v);
  else
    std::strcpy(parms->sysname, " ");

  if ((v = readEnv("SAPCLIENT", "SAPCLIENT"))) {
    char three[4];
    copyValue(three, 3, v);
    size_t n = std::strlen(three);
    std::memcpy(parms->client, "000", 4);
    std::memcpy(parms->client + (3 - n), three, n);
  } else {
    std::strcpy(parms->client, "000");
  }

  char user[kUserSize];
  v = readEnv("SAPUSER", "SAPUSER");
  copyValue(user, kUserSize - 1, v ? v : "SAPCPIC");
  upperCase(user);

  char password[kPasswordSize];
  std::memset(password, 0, sizeof password);
  v = readEnv("SAPPASSWORD", "SAPPASSWORD");
  if (v) {
    // A password-file reference is not cut at a blank: the path may hold
    // blanks ("Program Files (x86)").
    copyValue(password, kPasswordSize - 1, v, std::strncmp(v, "FILE(", 5) != 0);
  } else {
    std::string dflt = defaultPassword();
    copyValue(password, kPasswordSize - 1, dflt.c_str(), false);
    wipe(dflt.data(), dflt.size());
  }

  char language[3];
  v = OSV1_GetEnv("SAPLANGUAGE");
  copyValue(language, 2, v ? v : "EN");
  logmsg("000", "T", "original language = ", language);
  adjust_language(language);
  std::memcpy(parms->language, language, sizeof parms->language);
  logmsg("000", "T", "1 char SAP language = ", parms->language);

  v = OSV1_GetEnv("SAPTRACE");
  copyValue(parms->tracec, 1, v ? v : "0");
  v = OSV1_GetEnv("SAPCLOSERFC");
  copyValue(parms->closerfcc, 1, v ? v : "0");
  CloseRfc = std::atoi(parms->closerfcc);

  // The password forms are worked out once every setting of this open has
  // been read: a password that cannot be decrypted still leaves the record,
  // the language key and CloseRfc as the environment says.
  if (resolvePassword(password) != PasswordResult::ok) {
    wipe(password, sizeof password);
    return -300;
  }

  // The two forms of the password: as given and upper-cased. The form that
  // worked last is tried first; the second pass of the host rotation tries
  // the other one.
  char given[kPasswordSize];
  std::memcpy(given, password, sizeof given);
  bool upperInUse = false;
  if (g_upperCaseMemory == 2) {
    upperCase(password);
    upperInUse = true;
  }
  // Remembers which form the successful attempt used.
  auto connectedWith = [&] {
    g_upperCaseMemory = upperInUse && std::strcmp(password, given) != 0 ? 2 : 0;
  };

  // A setting that no connect string can carry is reported once, before any
  // attempt: every attempt would be refused for the same reason.
  std::string quoted;
  if (type == 1) {
    quoted = quotedSetting(parms, user, password, 1, 0);
  } else {
    for (int p = 1; p <= 3 && quoted.empty(); ++p) {
      if (!hosts[p].host[0]) continue;
      loadEntry(parms, hosts[p]);
      quoted = quotedSetting(parms, user, password, 2, p);
    }
    loadEntry(parms, hosts[1]);
  }
  if (!quoted.empty()) {
    refuseQuoted(quoted);
    wipe(password, sizeof password);
    wipe(given, sizeof given);
    return -300;
  }

  // Once the agent's stop is asked for, no further attempt is made: against a
  // SAP side that never answers a logon, each would hold the stop for the
  // RFC layer's whole timeout.
  auto stopping = [] {
    int (*check)() = g_stopCheck.load();
    if (check == nullptr || check() == 0) return false;
    logmsg("000", "T", "rfc_open: stop requested, no further connection attempt");
    return true;
  };
  RFC_HANDLE h = 0;
  int connected = 0;  // host entry that connected (application-server mode)
  char ptext[16];
  if (type == 1) {
    if (!stopping()) rfc_get_connection(&h, parms, user, password, 0, 1);
    if (usable(h)) connectedWith();
  } else {
    int p = 1, pass = 1;
    const bool stopped = stopping();
    while (!stopped && p <= 3 && pass <= 2) {
      if (parms->host[0]) {
        rfc_get_connection(&h, parms, user, password, hosts[p].sysnr, 2);
        if (usable(h)) {
          connectedWith();
          connected = p;
          break;
        }
        h = 0;
        logmsg("023", "L", parms->host, parms->gateway);
        logmsg("223", "E", "rfc_open:  Failed RFC Open to ", parms->host, " via gateway on ",
               parms->gateway);
        if (stopping()) break;
      }
      ++p;
      if (p == 4) {
        loadEntry(parms, hosts[1]);
        p = 1;
        ++pass;
        if (pass > 2) {
          // After the last attempt: the line as always, no other change.
          logmsg("244", "E", "rfc_open: trying again with upper case password");
        } else if (upperInUse) {
          std::memcpy(password, given, sizeof given);
          upperInUse = false;
          logmsg("244", "E", "rfc_open: trying again with the password as given");
        } else {
          upperCase(password);
          upperInUse = true;
          g_upperCaseMemory = 1;
          logmsg("244", "E", "rfc_open: trying again with upper case password");
        }
      } else {
        loadEntry(parms, hosts[p]);
      }
      std::snprintf(ptext, sizeof ptext, "%d", p);
      if (!parms->host[0]) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "rfc_open: empty host name,please check the SAPHOST%d setting", p);
        logmsg("044", "L", ptext, text);
        logmsg("244", "E", "rfc_open: empty host name for retry #", ptext,
               ", checking next host name");
      } else {
        logmsg("024", "L", parms->host, parms->gateway);
        logmsg("224", "T", "rfc_open: Attempting RFC Open to ", parms->host, " via gateway on ",
               parms->gateway);
      }
    }
  }
  wipe(password, sizeof password);
  wipe(given, sizeof given);

  if (!usable(h)) return -300;

  if (flags & 0x80) traceAttributes(h);

  char codepage[9];
  v = OSV1_GetEnv("SAP_CODEPAGE");
  copyValue(codepage, 8, v ? v : "4110", false);
  bool codepageSet = false;
  try {
    codepageSet = RfcSetCodePage(h, codepage) == RFC_OK;
  } catch (const RfcLibraryException&) {
    codepageSet = false;
  }
  if (!codepageSet) errmsg(-300, "RfcSetCodePage() failed", " ");

  const char* host = type == 2 ? hosts[connected].host : "";
  const char* gateway = type == 2 ? hosts[connected].gateway : "";
  if (type == 2)
    logmsg("025", "L", host, gateway);
  else
    logmsg("045", "L", parms->logongroup, parms->msgserver, parms->msgservice, parms->routestring);

  bool verified = verifyLogon(h);
  // A handle the library had already given up on is released now that it is
  // replaced.
  if (*handle != 0 && *handle != h) closeQuietly(*handle);
  *handle = h;
  if (verified) return 0;
  errmsg(-202, kVerifyLogon, " ");
  closeQuietly(h);
  *handle = 0;
  failureDump(h, parms, host, gateway, hosts[1].sysnr, user);
  return -300;
}

void rfc_string_trim(char* text, int length) {
  if (!text || length <= 0) return;
  size_t n = strnlen(text, static_cast<size_t>(length));
  std::string before(text, n);
  logmsg("000", "T", "rfc_string_trim: before '", before.c_str(), "'");
  size_t start = 0;
  while (start < n && static_cast<unsigned char>(text[start]) <= 32) ++start;
  size_t end = n;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  std::memmove(text, text + start, end - start);
  if (end - start < static_cast<size_t>(length)) text[end - start] = '\0';
  std::string after(text, end - start);
  logmsg("000", "T", "rfc_string_trim: after '", after.c_str(), "'");
}
