// vn_xa: the instance files written from a configuration stream (-p) and read
// back into one (-g).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "jfo_resource.h"
#include "jfo_util.h"
#include "osv1.h"
#include "qvn_xa.h"
#include "qvn_xa_trace.h"
#include "trc1.h"

using JFO::String;
using qvn_xa_detail::Traced;

namespace {

// The settings of section SAPSETTINGS and the variables they become.
struct Setting {
  const char* key;
  const char* variable;
};
// Single source for the pairing of stream keys and variable names. The order here has no effect on
// the files, as dumpConfig lists its keys itself; a new setting must therefore be added there too.
constexpr Setting kSettings[] = {
    {"sap_clientno", "SAPCLIENT"},
    {"sap_hostname", "SAPHOST"},
    {"sap_hostname2", "SAPHOST2"},
    {"sap_hostname3", "SAPHOST3"},
    {"sap_gwhost", "SAPGATEWAY"},
    {"sap_gwhost2", "SAPGATEWAY2"},
    {"sap_gwhost3", "SAPGATEWAY3"},
    {"sap_gwservice", "SAPGATEWAYSERVICE"},
    {"sap_gwservice2", "SAPGATEWAYSERVICE2"},
    {"sap_gwservice3", "SAPGATEWAYSERVICE3"},
    {"sap_language", "SAPLANGUAGE"},
    {"sap_password", "SAPPASSWORD"},
    {"sap_systemno", "SAPSYSTEMNUMBER"},
    {"sap_systemno2", "SAPSYSTEMNUMBER2"},
    {"sap_systemno3", "SAPSYSTEMNUMBER3"},
    {"sap_userid", "SAPUSER"},
    {"sap_logongroup", "SAPLOGONGROUP"},
    {"sap_msgserver", "SAPMSGSERVER"},
    {"sap_msgservice", "SAPMSGSERVICE"},
    {"sap_routestring", "SAPROUTESTRING"},
};
constexpr const char* kSection = "SAPSETTINGS";
constexpr const char* kRule = "# =============================================";
// The fixed length keeps the trace from showing how long the hidden value is.
constexpr const char* kMask = "*********";

// A key without an entry comes back unchanged, so the result is not null for a valid key. It
// points either into the table or at the caller's own text and must not be freed.
const char* variableOf(const char* key) {
  for (const Setting& s : kSettings)
    if (std::strcmp(s.key, key) == 0) return s.variable;
  return key;
}

// A text for an error line: control characters shown as "?".
String printable(String text) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
  // compare below 0x20 and turn UTF-8 text into question marks.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// Removes blanks and tabs only; a carriage return stays and can still make a key invalid. For "  a
// b\t" the first kept index is 2 and the last 4, so three characters, "a b", are returned.
String trimBlanks(const String& s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == String::npos) return String();
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The management-server host of PL_MXSLIST ("<protocol>:<host>;..."): the
// text after the first colon up to the next semicolon. Empty when the
// variable is unset or has no colon; cut at a line break, which would
// otherwise add a line to the instance files.
String mxsHost(const char* list) {
  if (list == nullptr) return String();
  const char* colon = std::strchr(list, ':');
  if (colon == nullptr) return String();
  String host(colon + 1);
  // For "tcp:mx1;tcp:mx2" the text after the first colon is "mx1;tcp:mx2", and the cut leaves
  // "mx1". With no semicolon, find returns npos and substr keeps the whole text.
  host = host.substr(0, host.find(';'));
  return host.substr(0, host.find_first_of("\r\n"));
}

// One instance file under construction: written to a sibling created
// owner-only, renamed over the real file only when both files are complete,
// removed when anything fails.
struct PendingFile {
  explicit PendingFile(String instanceFile) : path(std::move(instanceFile)) {}
  // A copy would close the same stream and unlink the same sibling a second time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  String path;     // the instance file
  String sibling;  // its temporary sibling, empty when not created
  FILE* file = nullptr;
  int error = 0;  // errno of the last failure

  // Creates the sibling next to the instance file, so the later rename stays within one directory
  // and can replace the old file in one step. A false result leaves the reason in error.
  bool open() {
    // mkostemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> name(path.begin(), path.end());
    for (char c : String(".XXXXXX")) name.push_back(c);
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
      error = errno;
      return false;
    }
    // Recorded before fdopen, so the destructor removes the sibling even when no stream can be
    // made from the descriptor.
    sibling = name.data();
    file = ::fdopen(fd, "w");
    if (file == nullptr) {
      // Saved before the descriptor is closed, because close may change errno. The descriptor is
      // still ours here, as a failed fdopen does not take it over.
      error = errno;
      ::close(fd);
      return false;
    }
    return true;
  }
  // Flushes the data to the disk and closes the file.
  bool close() {
    // A file that was not opened counts as a failure, so a caller cannot take it for a complete
    // one.
    if (file == nullptr) return false;
    // dumpConfig does not check its single writes. A failed write sets the stream's error flag,
    // which ferror reports here.
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    if (!ok) error = errno;
    if (ok && ::fsync(::fileno(file)) != 0) {
      error = errno;
      ok = false;
    }
    // Runs even after an earlier failure, since the stream has to be released; the first error is
    // the one kept.
    if (std::fclose(file) != 0 && ok) {
      error = errno;
      ok = false;
    }
    // The stream is gone even when fclose reports an error, so the destructor must not close it
    // again.
    file = nullptr;
    return ok;
  }
  // Call only after close() has returned true; before that the sibling may lack buffered data.
  // Readers of the path see either the old file or the complete new one.
  bool commit() {
    if (::rename(sibling.c_str(), path.c_str()) != 0) {
      error = errno;
      return false;
    }
    // Once renamed, the sibling name no longer belongs to this object, and clearing it keeps the
    // destructor from unlinking it.
    sibling.clear();
    return true;
  }
  // Cleans up on every early return of doConfigPut: an open stream is closed and a sibling that
  // was not renamed is removed.
  ~PendingFile() {
    if (file != nullptr) std::fclose(file);
    if (!sibling.empty()) ::unlink(sibling.c_str());
  }
};

}  // namespace

// Rebuilds the stream line by line and keeps its line structure. "sap_userid=U\nsap_password=p"
// becomes "sap_userid=U\nsap_password=*********", again without a final newline.
String maskPassword(const String& stream) {
  String masked;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t end = stream.find('\n', pos);
    const bool lastLine = end == String::npos;
    if (lastLine) end = stream.size();
    const String line = stream.substr(pos, end - pos);
    const std::size_t eq = line.find('=');
    // A line the stream cannot carry is refused, but it is traced first:
    // its value is masked whenever its key is not one the parser takes,
    // so "sap_password\r=..." shows no more than "sap_password=...".
    if (eq != String::npos) {
      // Trimming lets "sap_password =x" be recognised as the password line as well.
      const String key = trimBlanks(line.substr(0, eq));
      const bool shown = JFO::isValidKey(key) && key != "sap_password";
      masked += shown ? line : line.substr(0, eq + 1) + kMask;
    } else {
      masked += line;
    }
    if (!lastLine) masked += '\n';
    // On a last line without a newline this goes one past the size, which ends the loop.
    pos = end + 1;
  }
  return masked;
}

// Appends to text without clearing it, so the caller passes an empty string. On false it may hold
// the part read so far.
bool readStdIn(String& text) {
  static TRC1_BLOCK trc{"qvn_xa", "readStdIn"};
  Traced t(&trc);
  char block[1024];
  for (;;) {
    const ssize_t n = ::read(0, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no error; the same read is simply tried again.
      if (errno == EINTR) continue;
      // A stream cut short by a read error must not pass as whole.
      if (t.flags() & 0x80)
        TRC1_Printf(&trc, TRC1_POS, "Reading standard input failed: %s", std::strerror(errno));
      return t.result(false);
    }
    text.append(block, static_cast<std::size_t>(n));
  }
  if (t.flags() & 0x01)
    TRC1_Printf(&trc, TRC1_POS, "Stream contents: %s", maskPassword(text).c_str());
  return t.result(true);
}

// Writes both files from one section and the caller's instance name. A missing section returns 6
// before anything is written; otherwise the result is 0, and write errors come to light when the
// caller closes the files.
int dumpConfig(FILE* tmpFile, FILE* dplyFile, JFO::InstanceConfig* instance, String& instanceName) {
  static TRC1_BLOCK trc{"qvn_xa", "dumpConfig"};
  Traced t(&trc);
  const bool detail = (t.flags() & 0x01) != 0;
  JFO::ConfigSection* section = instance->getSection(kSection);
  if (section == nullptr) {
    errorLine(&trc, 654, "Could not find config section to persist: %s", kSection);
    return t.result(6);
  }
  // The text starts out empty and the lookup's result is not checked, so an absent setting is
  // treated like an empty one below.
  auto value = [&](const char* key) {
    String v;
    section->getEntryValue(key, v);
    return v;
  };
  const char* mxs = OSV1_GetEnv("PL_MXSLIST");
  const String host = mxsHost(mxs);
  if (detail) {
    TRC1_Printf(&trc, TRC1_POS, "MXS is set to %s", mxs != nullptr ? mxs : "");
    TRC1_Printf(&trc, TRC1_POS, "MXS after set to %s", host.c_str());
  }
  // The group alone decides about all four message-server lines in the temporary file. With a
  // group but no route string, "SAPROUTESTRING=" is still written; with a route string but no
  // group, none of the four is.
  const bool logonGroup = !value("sap_logongroup").empty();

  auto line = [](FILE* f, const char* name, const String& v) {
    std::fprintf(f, "%s=%s\n", name, v.c_str());
  };
  auto text = [](FILE* f, const char* s) { std::fprintf(f, "%s\n", s); };
  auto heading = [&](FILE* f, const char* title) {
    text(f, kRule);
    std::fprintf(f, "# %s\n", title);
    text(f, kRule);
  };
  // Temporary file: a variable line only when its setting has a value.
  auto var = [&](const char* key) {
    const String v = value(key);
    if (!v.empty()) line(tmpFile, variableOf(key), v);
  };
  auto key = [&](const char* k) {
    const String v = value(k);
    if (!v.empty()) line(tmpFile, k, v);
  };
  auto after = [&](const char* variable) {
    if (detail) TRC1_Printf(&trc, TRC1_POS, "After %s", variable);
  };

  if (detail) TRC1_Printf(&trc, TRC1_POS, "About to write out to temp config file");
  text(tmpFile, "#");
  text(tmpFile, "#  Generated by two-way translator.");
  text(tmpFile, "#  SAP Settings for the SAP agent.");
  text(tmpFile, "#  It is not recommend to edit this file by hand.");
  text(tmpFile, "");
  heading(tmpFile, "Generic Settings");
  if (detail) TRC1_Printf(&trc, TRC1_POS, "About to set the R/3 Logon Parameters");
  for (const char* k :
       {"sap_clientno", "sap_hostname", "sap_hostname2", "sap_hostname3", "sap_password"}) {
    var(k);
    after(variableOf(k));
  }
  // The name comes from the argument and not from the section, so an MSN on the command line
  // overrides the name in the stream.
  if (!instanceName.empty()) line(tmpFile, "SAPSYSTEMNAME", instanceName);
  after("SAPSYSTEMNAME");
  for (const char* k : {"sap_systemno", "sap_systemno2", "sap_systemno3", "sap_userid"}) {
    var(k);
    after(variableOf(k));
  }
  // The message-server lines belong to a logon group: written, empty or
  // not, exactly when the group is.
  for (const char* k : {"sap_logongroup", "sap_msgserver", "sap_msgservice", "sap_routestring"}) {
    if (logonGroup) line(tmpFile, variableOf(k), value(k));
    after(variableOf(k));
  }
  // Unlike the settings around it, this line is written even when no host was found.
  line(tmpFile, "HOSTNAME", host);
  after("HOSTNAME");
  heading(tmpFile, "Optional Parameters");
  for (const char* k : {"sap_gwhost", "sap_gwservice", "sap_gwhost2", "sap_gwservice2",
                        "sap_gwhost3", "sap_gwservice3"})
    var(k);
  text(tmpFile, "SAPCLOSERFC=0");
  var("sap_language");
  text(tmpFile, "SAPNOLOGONPARMS=1");
  text(tmpFile, "SAPTRACE=0");
  if (detail) TRC1_Printf(&trc, TRC1_POS, "about to add remote deploy keys ");
  // The same settings follow again under their stream keys. doConfigGet passes on the keys of both
  // parts, so its output holds SAPCLIENT as well as sap_clientno.
  heading(tmpFile, "Remote Deploy keys");
  for (const char* k : {"sap_clientno", "sap_hostname", "sap_hostname2", "sap_hostname3",
                        "sap_gwhost", "sap_gwhost2", "sap_gwhost3", "sap_gwservice",
                        "sap_gwservice2", "sap_gwservice3", "sap_password"})
    key(k);
  if (!instanceName.empty()) line(tmpFile, "sap_SID", instanceName);
  for (const char* k : {"sap_systemno", "sap_systemno2", "sap_systemno3", "sap_userid"}) key(k);
  if (logonGroup)
    for (const char* k : {"sap_logongroup", "sap_msgserver", "sap_msgservice", "sap_routestring"})
      line(tmpFile, k, value(k));
  key("sap_language");
  if (detail) TRC1_Printf(&trc, TRC1_POS, "finished writing out to .tmp file");

  // Deploy file: every line, empty values too.
  if (detail) TRC1_Printf(&trc, TRC1_POS, "About to write out to dply config file");
  // No test for empty values and no logon-group condition here, so the deploy file has the same
  // set of lines for every instance.
  auto dvar = [&](const char* k) { line(dplyFile, variableOf(k), value(k)); };
  heading(dplyFile, "Generic Settings");
  for (const char* k :
       {"sap_clientno", "sap_hostname", "sap_hostname2", "sap_hostname3", "sap_password"})
    dvar(k);
  line(dplyFile, "SAPSYSTEMNAME", instanceName);
  for (const char* k : {"sap_systemno", "sap_systemno2", "sap_systemno3", "sap_userid"}) dvar(k);
  line(dplyFile, "HOSTNAME", host);
  heading(dplyFile, "Optional Parameters");
  for (const char* k : {"sap_gwhost", "sap_gwhost2", "sap_gwhost3", "sap_gwservice",
                        "sap_gwservice2", "sap_gwservice3"})
    dvar(k);
  text(dplyFile, "SAPCLOSERFC=0");
  dvar("sap_language");
  text(dplyFile, "SAPNOLOGONPARMS=1");
  text(dplyFile, "SAPTRACE=0");
  for (const char* k : {"sap_logongroup", "sap_msgserver", "sap_msgservice", "sap_routestring"})
    dvar(k);
  heading(dplyFile, "Remote Deploy keys");
  for (const char* k : {"sap_clientno", "sap_hostname", "sap_hostname2", "sap_hostname3",
                        "sap_gwhost", "sap_gwhost2", "sap_gwhost3", "sap_gwservice",
                        "sap_gwservice2", "sap_gwservice3", "sap_password"})
    line(dplyFile, k, value(k));
  line(dplyFile, "sap_SID", instanceName);
  for (const char* k :
       {"sap_systemno", "sap_systemno2", "sap_systemno3", "sap_userid", "sap_language",
        "sap_logongroup", "sap_msgserver", "sap_msgservice", "sap_routestring"})
    line(dplyFile, k, value(k));
  if (detail) TRC1_Printf(&trc, TRC1_POS, "finished writing out to dply file");
  return t.result(0);
}

// Reads and parses the stream, settles the instance name, fills two siblings, renames them over
// the real files and then runs the configuration command. Failures up to the first rename leave
// the earlier files untouched.
int doConfigPut(const char* msn) {
  static TRC1_BLOCK trc{"qvn_xa", "doConfigPut"};
  Traced t(&trc);
  const bool detail = (t.flags() & 0x01) != 0;
  String stream;
  JFO::AgentConfig config;
  String why;
  bool parsed = readStdIn(stream);
  if (!parsed)
    why = "standard input could not be read to its end";
  else
    parsed = JFO::ConfigParser::parseConfigFromStream(stream, config, &why);
  // A stream without an instance has no settings to write.
  if (parsed && config.getInstanceNames().empty()) {
    parsed = false;
    why = "the stream holds no instance";
  }
  if (!parsed) {
    if (t.flags() & 0x80) TRC1_Printf(&trc, TRC1_POS, "%s", why.c_str());
    errorLine(&trc, 688, "Error parsing config stream");
    // The error line is matched as it stands; where and why (the parser
    // never names a value) follow on a line of their own.
    std::fprintf(stderr, "Reason: %s\n", why.c_str());
    std::fflush(stderr);
    return t.result(4);
  }

  // Only the first instance of the stream is written; index 0 exists because an empty list was
  // refused above.
  JFO::InstanceConfig* instance = config.getInstance(config.getInstanceNames()[0]);
  String instanceName;
  if (msn == nullptr) {
    instanceName = instance->getName();
    if (detail)
      TRC1_Printf(&trc, TRC1_POS, "Creating new agent instance: %s", instanceName.c_str());
    // This name comes straight from the stream and has not been through getInstanceName, so it
    // needs its own check before it becomes part of a path.
    if (!isSafeInstanceName(instanceName)) {
      errorLine(&trc, 719, "Invalid format for MSN: %s.", instanceName.c_str());
      return t.result(2);
    }
  } else {
    if (!getInstanceName(msn, instanceName)) {
      errorLine(&trc, 719, "Invalid format for MSN: %s.", msn);
      return t.result(2);
    }
    if (detail) TRC1_Printf(&trc, TRC1_POS, "Updating instance: %s", instanceName.c_str());
  }

  String tmpPath, dplyPath;
  if (!generateFileName(instanceName, tmpPath, dplyPath)) return t.result(6);

  // The earlier files stay as they are until both new ones are complete.
  PendingFile tmp(tmpPath), dply(dplyPath);
  // Both files are tried before either result is tested, so one run reports both failures.
  const bool tmpOpen = tmp.open();
  const bool dplyOpen = dply.open();
  if (!tmpOpen)
    errorLine(&trc, 742, "Error opening file, %s, in write mode: %s", tmpPath.c_str(),
              std::strerror(tmp.error));
  if (!dplyOpen)
    errorLine(&trc, 743, "Error opening file, %s, in write mode: %s", dplyPath.c_str(),
              std::strerror(dply.error));
  if (!tmpOpen || !dplyOpen) return t.result(6);

  const int dumped = dumpConfig(tmp.file, dply.file, instance, instanceName);
  if (detail) TRC1_Printf(&trc, TRC1_POS, "About to close the files.");
  // Both are closed before any result is looked at, so the early returns below leave only the
  // siblings for the destructors to remove.
  const bool tmpClosed = tmp.close();
  const bool dplyClosed = dply.close();
  if (detail) TRC1_Printf(&trc, TRC1_POS, "Config tmp/dply files closed should contain data.");
  if (dumped == 6) return t.result(6);
  for (const auto& [ok, file] : {std::pair{tmpClosed, &tmp}, std::pair{dplyClosed, &dply}}) {
    if (!ok) {
      errorLine(&trc, 751, "Error writing file, %s: %s", file->path.c_str(),
                std::strerror(file->error));
      return t.result(6);
    }
  }
  // Deploy file first: if its rename fails, the temporary file has not been replaced either. If
  // the second rename fails, the new deploy file is already in place.
  for (PendingFile* file : {&dply, &tmp}) {
    if (!file->commit()) {
      errorLine(&trc, 751, "Error writing file, %s: %s", file->path.c_str(),
                std::strerror(file->error));
      return t.result(6);
    }
  }

  String command;
  // The command is given the path of the temporary file, so it can run only after the renames.
  // When no command can be built, the result is 0 with both files written.
  if (!getConfigGetCommand(PC, command, tmpPath.c_str(), instanceName)) return t.result(0);
  const int rc = runConfigCommand(command);
  if (detail) TRC1_Printf(&trc, TRC1_POS, "Return Code doConfigPut is : %i", rc);
  return t.result(rc);
}

// Turns the temporary file back into a stream with one instance and one section. The stream is
// built completely in memory first, so a bad key or an unreadable file leaves standard output
// empty.
int doConfigGet(const char* msn) {
  static TRC1_BLOCK trc{"qvn_xa", "doConfigGet"};
  Traced t(&trc);
  // Without an MSN there is no file to look up; nothing is printed and the call counts as done.
  if (msn == nullptr) return t.result(0);
  String instanceName;
  if (!getInstanceName(msn, instanceName)) {
    errorLine(&trc, 885, "Invalid format for MSN: %s.", msn);
    return t.result(2);
  }
  if (t.flags() & 0x01)
    TRC1_Printf(&trc, TRC1_POS, "Getting config for instance: %s", instanceName.c_str());
  String tmpPath, dplyPath;
  if (!generateFileName(instanceName, tmpPath, dplyPath)) return t.result(4);

  String stream;
  try {
    JFO::ResourceBundle bundle(tmpPath, '#');
    JFO::AgentConfig config;
    JFO::ConfigSection* section = config.createInstance(instanceName)->addSection(kSection);
    for (const String& fileKey : bundle.getKeys()) {
      String value = *bundle.getValue(fileKey);
      // Quotes around a value, as a shell-style file has them, go; a
      // value of nothing but one or two quotes stays.
      if (value != "\"" && value != "\"\"") {
        // At most one quote goes from each end, and the two ends are handled separately, so both
        // "abc" in quotes and abc with only an opening quote give abc. The empty tests are needed
        // because front() and back() are undefined on an empty string.
        if (!value.empty() && value.front() == '"') value.erase(0, 1);
        if (!value.empty() && value.back() == '"') value.pop_back();
      }
      String key = fileKey;
      // A shell-style "export SAPHOST" becomes "SAPHOST". A bare "export" leaves an empty key,
      // which has its own reason text below.
      if (key.compare(0, 6, "export") == 0) key = trimBlanks(key.substr(6));
      // One entry that cannot be carried ends the whole get with 6; a stream lacking a setting is
      // not printed.
      if (!section->writeEntry(key, value)) {
        // The value is never shown: it may be the password.
        const char* why = JFO::isValidKey(key) ? "its value holds a line break or a NUL byte"
                          : key.empty()        ? "nothing is left of the key after \"export\""
                                               : "the stream cannot carry the key";
        errorLine(&trc, 878,
                  "Cannot carry key [%s] of agent config file[%s] in a config stream: %s",
                  printable(fileKey).c_str(), tmpPath.c_str(), why);
        return t.result(6);
      }
    }
    if (!JFO::ConfigWriter(true).writeStream(config, stream)) {
      errorLine(&trc, 882, "Error writing config stream of instance %s", instanceName.c_str());
      return t.result(6);
    }
  } catch (const JFO::ResourceBundleException& e) {
    errorLine(&trc, 871, "Caught exception while reading agent config file[%s]: %s",
              tmpPath.c_str(), e.getErrorMessage().c_str());
    return t.result(4);
  }
  // Standard output is buffered, so a full disk or a closed pipe may show only at the flush. Both
  // calls have to succeed before 0 is returned.
  if (std::fwrite(stream.data(), 1, stream.size(), stdout) != stream.size() ||
      std::fflush(stdout) != 0) {
    errorLine(&trc, 894, "Error writing config stream to standard output: %s",
              std::strerror(errno));
    return t.result(6);
  }
  return t.result(0);
}
