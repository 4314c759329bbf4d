/*
 * Reads the instance and level names from an identity file, then either edits that instance's SAP
 * logon values in the registry or deletes them. InitExit picks the flow, and both flows check the
 * names before they touch a key. Configuring fills a record with defaults, lays the stored values
 * over them, runs the dialog, and then deletes the old values and writes the record back. That
 * order matters, because empty fields are not written and would otherwise keep their old data.
 * Passwords are decoded on load, encoded on save, and overwritten in memory after use.
 */
#include "qvnproc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qvn::conf {

// Both removal and the delete step of a save walk this table. A value added to the load and save
// lists must be added here too, or clearing its field would leave the old data in the registry.
const std::array<const char*, 22> kEnvironmentValueNames = {
    "SAPSYSTEMNAME",     "SAPHOST1",           "SAPHOST2",
    "SAPHOST3",          "SAPSYSTEMNUMBER",    "SAPSYSTEMNUMBER2",
    "SAPSYSTEMNUMBER3",  "SAPCLIENT",          "SAPUSER",
    "SAPPASSWORD",       "SAPLANGUAGE",        "SAPTRACE",
    "SAPGATEWAY1",       "SAPGATEWAY2",        "SAPGATEWAY3",
    "SAPGATEWAYSERVICE", "SAPGATEWAYSERVICE2", "SAPGATEWAYSERVICE3",
    "SAPLOGONGROUP",     "SAPMSGSERVER",       "SAPMSGSERVICE",
    "SAPROUTESTRING"};

// Copying the record is allowed, so each copy holds its own password text and overwrites it here.
InstanceSettings::~InstanceSettings() { Wipe(password); }

void Wipe(std::string& text) {
  // Writes through a volatile pointer have to be carried out, whereas plain stores to text about
  // to be dropped could be optimized away. The loop must come before clear(), which sets the size
  // to 0.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

namespace {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Call this straight after the failed open, before another call changes the error state. It never
// returns 0, since ReadIdentityFile uses 0 for a file that was opened.
int openError() {
#ifdef _WIN32
  DWORD code = GetLastError();
  return code != 0 ? static_cast<int>(code) : -1;
#else
  return errno != 0 ? errno : -1;
#endif
}

// One line without its terminator ("\n" or "\r\n"); false at the end of the file.
bool readLine(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  // Tells an empty line from the end of the file: "a\n\nb" gives "a", "", "b" and then false. The
  // last line counts even without a terminator.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

// The result points into the caller's text and is valid only as long as that text is unchanged.
// For " ab " the first and last filled positions are 1 and 2, so the length is 2 - 1 + 1 = 2.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale; other bytes must match
    // exactly.
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string formatCode(const char* text, int code) {
  return std::string(text) + "\nReturn code: " + std::to_string(code);
}

const std::string kErrorDecrypt = "An error occurred during password decryption.";
const std::string kErrorEncrypt = "An error occurred during password encryption.";

// An instance key built from such names could reach a key that other
// instances share: nothing is read, written or deleted.
int refuseIdentity(const PluginServices& services, const char* identityFile) {
  // The result 1 is the same as for a cancelled dialog; only the message box tells the two apart.
  services.messages.showError(
      std::string("The identity file ") + identityFile +
      " names no usable instance and level (\"ZorTask=\" and \"ZorVers=\" of section "
      "\"[Identity]\", neither empty nor holding \"\\\" or \"/\").\nNothing was changed.");
  return 1;
}

}  // namespace

int ReadIdentityFile(const char* path, std::string& level, std::string& instance) {
  if (path == nullptr) return -1;
  // Both error states are cleared first, so that openError cannot report a code left by an earlier
  // call.
  errno = 0;
#ifdef _WIN32
  SetLastError(0);
#endif
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return openError();

  std::string line;
  bool found = false;
  // The section header is matched with blanks trimmed and without regard to case, unlike the keys
  // below.
  while (readLine(f, line)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    if (equalNoCase(t, "[Identity]")) {
      found = true;
      break;
    }
  }
  // Section lines keep their blanks: a name may end in blanks.
  int matches = 0;
  while (found && readLine(f, line)) {
    if (line.empty()) continue;
    if (line[0] == '[') break;
    static const struct {
      const char* key;
      bool isInstance;
    } keys[] = {{"ZorTask=", true}, {"ZorVers=", false}};
    for (const auto& k : keys) {
      // The key is matched with exact case, at whatever position it has in the line, and the rest
      // of the line is the name. "ZorTask=abc " gives "abc " with its blank.
      std::size_t at = line.find(k.key);
      if (at == std::string::npos) continue;
      (k.isInstance ? instance : level) = line.substr(at + std::strlen(k.key));
      ++matches;
    }
    if (matches == 2) break;
  }
  // A file without the section or the keys also ends with 0. The names then stay empty as the
  // callers here passed them in, and ValidIdentityNames turns them down.
  std::fclose(f);
  return 0;
}

// The names become single steps of the registry path. A level "a\b" would add a step, and an empty
// one would leave a step without a name.
bool ValidIdentityNames(const std::string& level, const std::string& instance) {
  for (const std::string* name : {&level, &instance}) {
    if (name->empty() || name->find_first_of("\\/") != std::string::npos) return false;
  }
  return true;
}

std::string EnvironmentKeyPath(const std::string& level, const std::string& instance) {
  return "SOFTWARE\\Varnell\\QVN\\" + level + "\\" + instance + "\\Environment";
}

// A missing, unreadable, oversized or empty value all give "", so callers cannot tell these cases
// apart and treat each as not set.
std::string GetEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& level,
                                const std::string& instance) {
  std::string data;
  if (!registry.queryValue(EnvironmentKeyPath(level, instance), name, kMaxValueBytes, data))
    return {};
  if (data.size() > kMaxValueBytes) return {};
  // The data arrives as stored, usually with its NUL: the three bytes of "00" and NUL become "00".
  // Anything after the first NUL is dropped.
  std::size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  return data;
}

void SetEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& value,
                         const std::string& level, const std::string& instance) {
  // An empty value is skipped, not stored as empty text and not deleted. A caller that wants to
  // clear a value has to delete it first, as the save does.
  if (value.empty()) return;
  registry.setStringValue(EnvironmentKeyPath(level, instance), name, value);
}

void DeleteEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& level,
                            const std::string& instance) {
  registry.deleteValue(EnvironmentKeyPath(level, instance), name);
}

void RemoveConfiguration(RegistrySeam& registry, const std::string& level,
                         const std::string& instance) {
  for (const char* name : kEnvironmentValueNames)
    DeleteEnvironmentValue(registry, name, level, instance);
}

void DecodePassword(const PluginServices& services, const std::string& stored,
                    InstanceSettings& settings) {
  // With nothing stored, the record keeps the password and the mode it came with.
  if (stored.empty()) return;
  if (stored.find("FILE(") != std::string::npos) {
    settings.usePassword = false;
    // The name runs from the first "(" to the last ")", so it may hold parentheses itself:
    // "FILE(a(1).txt)" gives "a(1).txt". Without a closing one the name is empty. The record's
    // password is not touched on this path.
    std::size_t open = stored.find('(');
    std::size_t close = stored.rfind(')');
    settings.passwordFile =
        close != std::string::npos && close > open ? stored.substr(open + 1, close - open - 1) : "";
    return;
  }
  settings.usePassword = true;
  std::string buffer = stored;
  // A one-character value is a clear password. Anything longer goes to the
  // crypto services at least once; an untagged text comes back unchanged.
  if (buffer.size() > 1) {
    int rounds = 0;
    do {
      std::string out;
      int rc = services.passwords.decrypt(buffer, out);
      // The input is wiped on success and failure alike. After a failure the buffer is therefore
      // empty, and the record ends up with an empty password instead of its default.
      Wipe(buffer);
      if (rc != 0) {
        Wipe(out);
        services.messages.showError(formatCode(kErrorDecrypt.c_str(), rc));
        break;
      }
      buffer.swap(out);
      // Tagged output of rounds 1 to 7 leads to another round; output still tagged after round 8
      // is wiped and reported as a failure.
      if (++rounds == kMaxDecryptRounds && buffer.find(kPasswordTag) != std::string::npos) {
        Wipe(buffer);
        services.messages.showError(formatCode(kErrorDecrypt.c_str(), kDecryptRoundsExceeded));
        break;
      }
    } while (buffer.find(kPasswordTag) != std::string::npos);
  }
  // The old password is wiped before the swap, so the buffer takes back only an emptied string.
  Wipe(settings.password);
  settings.password.swap(buffer);
}

bool EncodePassword(const PluginServices& services, const InstanceSettings& settings,
                    std::string& text) {
  Wipe(text);
  if (!settings.usePassword) {
    // This is the form DecodePassword recognizes. An empty file name gives "FILE()", which reads
    // back as password-file mode with an empty name.
    text = "FILE(" + settings.passwordFile + ")";
    return true;
  }
  std::string out;
  int rc = services.passwords.encrypt(settings.password, out);
  if (rc != 0) {
    Wipe(out);
    services.messages.showError(formatCode(kErrorEncrypt.c_str(), rc) +
                                "\nThe password stored before was kept.");
    return false;
  }
  text.swap(out);
  return true;
}

bool WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::string content;
  // Only a file that does not exist may start out empty. Any other open or read error returns
  // before the file is opened for writing, which would truncate it.
  errno = 0;
  if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) content.append(buf, n);
    bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (bad) return false;
  } else if (errno != ENOENT) {
    return false;
  }

#ifdef _WIN32
  std::string eol = "\r\n";
#else
  std::string eol = "\n";
#endif
  // One "\r\n" anywhere in the file decides the ending of the added lines, whatever the platform's
  // default is.
  if (content.find("\r\n") != std::string::npos) eol = "\r\n";

  // Lines with their terminators, so that untouched lines are written back as
  // they were.
  std::vector<std::string> lines;
  // Each piece is at least one character long, which the back() calls below rely on. "a\nb" gives
  // "a\n" and "b"; an empty file gives no lines.
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    lines.push_back(content.substr(pos, end - pos));
    pos = end;
  }
  // The name is a view into the given line. "[ a ] x" gives "a", and a header without "]" gives
  // the rest of the line.
  auto sectionName = [](const std::string& line, std::string_view& name) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() != '[') return false;
    std::size_t close = t.find(']');
    name = trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return true;
  };
  const std::string entry = key + "=" + value + eol;

  std::size_t i = 0;
  std::string_view name;
  for (; i < lines.size(); ++i) {
    if (sectionName(lines[i], name) && equalNoCase(name, trim(section))) break;
  }
  if (i == lines.size()) {
    // An unterminated last line gets its ending first, or the new header would be joined to it.
    if (!lines.empty() && lines.back().back() != '\n') lines.back() += eol;
    lines.push_back("[" + section + "]" + eol);
    lines.push_back(entry);
  } else {
    // Starts at the header, so an empty section gets its entry directly below it. Otherwise the
    // entry follows the last filled line and stays above the blank lines before the next section.
    std::size_t lastFilled = i;
    std::size_t j = i + 1;
    bool replaced = false;
    for (; j < lines.size() && !sectionName(lines[j], name); ++j) {
      std::string_view t = trim(lines[j]);
      if (t.empty()) continue;
      lastFilled = j;
      std::size_t eq = t.find('=');
      if (eq != std::string_view::npos && equalNoCase(trim(t.substr(0, eq)), trim(key))) {
        // The whole line is replaced, including its spelling of the key and its blanks. Later
        // lines with the same key stay.
        lines[j] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      if (lines[lastFilled].back() != '\n') lines[lastFilled] += eol;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastFilled) + 1, entry);
    }
  }

  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  for (const std::string& line : lines)
    ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // The file is closed even after a failed write. Buffered data may reach the disk only here, so a
  // failing close counts as a failed write.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

std::string MarkerFilePath(const std::string& directory, const std::string& identifier) {
  return directory + kPathSeparator + "QVNENV_" + identifier;
}

int ConfigureInstance(const PluginServices& services, const char* identityFile) {
  std::string level, instance;
  int rc = ReadIdentityFile(identityFile, level, instance);
  if (rc != 0) return rc;
  if (!ValidIdentityNames(level, instance)) return refuseIdentity(services, identityFile);

  // The defaults come first, since load() replaces a field only when the registry holds a
  // non-empty value. A field cleared in the dialog thus shows its default, where it has one, the
  // next time.
  InstanceSettings s;
  s.identifier = instance;
  s.hostName[0] = services.host.hostName();
  s.systemNumber[0] = "00";
  s.clientNumber = "000";
  s.userId = "VANTOR_AGENT";
  s.logonLanguage = "EN";
  s.usePassword = true;
  s.password = services.defaultPassword;
  s.rfcTrace = false;

  RegistrySeam& reg = services.registry;
  auto load = [&](const char* name, std::string& field) {
    std::string value = GetEnvironmentValue(reg, name, level, instance);
    if (!value.empty()) field = value;
  };
  load("SAPSYSTEMNUMBER", s.systemNumber[0]);
  load("SAPSYSTEMNUMBER2", s.systemNumber[1]);
  load("SAPSYSTEMNUMBER3", s.systemNumber[2]);
  load("SAPCLIENT", s.clientNumber);
  load("SAPUSER", s.userId);
  load("SAPLANGUAGE", s.logonLanguage);
  std::string stored = GetEnvironmentValue(reg, "SAPPASSWORD", level, instance);
  DecodePassword(services, stored, s);
  Wipe(stored);
  // Any non-empty data switches the trace on; the save stores "1" for on and no value at all for
  // off.
  if (!GetEnvironmentValue(reg, "SAPTRACE", level, instance).empty()) s.rfcTrace = true;
  load("SAPHOST1", s.hostName[0]);
  load("SAPHOST2", s.hostName[1]);
  load("SAPHOST3", s.hostName[2]);
  load("SAPGATEWAY1", s.gatewayName[0]);
  load("SAPGATEWAY2", s.gatewayName[1]);
  load("SAPGATEWAY3", s.gatewayName[2]);
  load("SAPGATEWAYSERVICE", s.gatewayService[0]);
  load("SAPGATEWAYSERVICE2", s.gatewayService[1]);
  load("SAPGATEWAYSERVICE3", s.gatewayService[2]);

  // Nothing has been written up to this point, so leaving the dialog without OK keeps the registry
  // as it was.
  if (!services.dialog.runModal(s)) return 1;

  // The password is encrypted before anything is deleted: when that fails, the
  // password stored before stays in place.
  std::string password;
  bool encoded = EncodePassword(services, s, password);
  for (const char* name : kEnvironmentValueNames) {
    // This exception belongs with the condition on the SAPPASSWORD save below: without a new text,
    // the stored one is neither deleted nor replaced.
    if (!encoded && std::strcmp(name, "SAPPASSWORD") == 0) continue;
    DeleteEnvironmentValue(reg, name, level, instance);
  }
  auto save = [&](const char* name, const std::string& value) {
    SetEnvironmentValue(reg, name, value, level, instance);
  };
  save("SAPSYSTEMNAME", s.identifier);
  save("SAPHOST1", s.hostName[0]);
  save("SAPHOST2", s.hostName[1]);
  save("SAPHOST3", s.hostName[2]);
  save("SAPSYSTEMNUMBER", s.systemNumber[0]);
  save("SAPSYSTEMNUMBER2", s.systemNumber[1]);
  save("SAPSYSTEMNUMBER3", s.systemNumber[2]);
  save("SAPCLIENT", s.clientNumber);
  save("SAPUSER", s.userId);
  save("SAPGATEWAY1", s.gatewayName[0]);
  save("SAPGATEWAY2", s.gatewayName[1]);
  save("SAPGATEWAY3", s.gatewayName[2]);
  save("SAPGATEWAYSERVICE", s.gatewayService[0]);
  save("SAPGATEWAYSERVICE2", s.gatewayService[1]);
  save("SAPGATEWAYSERVICE3", s.gatewayService[2]);
  if (encoded) save("SAPPASSWORD", password);
  Wipe(password);
  save("SAPLANGUAGE", s.logonLanguage);
  if (s.rfcTrace) save("SAPTRACE", "1");

  // The host only looks for the marker; a marker that cannot be written is no
  // failure of the save.
  WriteIniValue(MarkerFilePath(services.host.currentDirectory(), s.identifier),
                "System Information", "SAPSYSTEMNAME", s.identifier);
  return 0;
}

int InitExit(const PluginServices& services, int mode, const char* identityFile) {
  if (mode == 0) return ConfigureInstance(services, identityFile);
  std::string level, instance;
  int rc = ReadIdentityFile(identityFile, level, instance);
  if (rc != 0) return rc;
  if (!ValidIdentityNames(level, instance)) return refuseIdentity(services, identityFile);
  // Removal shows no dialog and leaves the marker file where it is.
  RemoveConfiguration(services.registry, level, instance);
  return 0;
}

}  // namespace qvn::conf
