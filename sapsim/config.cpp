/*
 * Turns text files into the SystemConfig that describes the simulated system. The directory loader
 * sorts the file names and passes each file to the line loader, which splits off the record kind,
 * has the rest parsed into keys and values, and applies them. All files fill the same
 * configuration, so order matters: a group can name only servers read before it, and users and
 * host rows take their defaults from what is set at that moment. A rejected line adds one message
 * to the error list and leaves the configuration as it was.
 */
#include "config.h"

#include "connstr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

namespace qvn::sapsim {

namespace {

std::string upper(std::string s) {
  // The cast is needed because toupper() is undefined for negative char values, which bytes above
  // 127 can be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Empty items vanish, so "000,,001" gives two entries and "" gives none. Blanks around an item are
// kept and make a client number invalid.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool isLoopback(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The limit of five digits keeps stoi() from overflowing. 70000 passes it and fails the range test
// after `port` has been written, so callers must not use `port` on false. 0 is accepted and means
// an ephemeral port.
bool parsePort(const std::string& s, int& port) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  port = std::stoi(s);
  return port <= 65535;
}

bool validClient(const std::string& c) {
  return c.size() == 3 && std::all_of(c.begin(), c.end(), ::isdigit);
}

// Applies one record; returns "" or the reason it is malformed.
std::string applyRecord(const std::string& kind, const rfc::ConnectParams& p, SystemConfig& cfg) {
  // Kinds and keys are compared in upper case. An unlisted key rejects the whole line, so a
  // misspelt key is reported instead of silently leaving a default in place.
  static const std::map<std::string, std::set<std::string>> known = {
      {"SYSTEM",
       {"SID", "CLIENTS", "RELEASE", "PATCHLEVEL", "KERNEL", "KERNELLEVEL", "OS", "OSLEVEL", "DB",
        "DBHOST", "TRANSPORT", "ORQVERSION", "ORQRELEASE", "ORQFIXPACK", "ORQLAFIX", "CODEPAGE"}},
      {"SERVER", {"NAME", "HOST", "PORT", "SYSNR"}},
      {"MSGSERVER", {"HOST", "PORT"}},
      {"GROUP", {"NAME", "SERVERS"}},
      {"USER", {"NAME", "PASSWORD", "CLIENTS", "LOCKED"}},
      {"HOST", {"NAME", "PRODUCT", "VERSION", "DBHOST"}},
  };
  auto k = known.find(kind);
  if (k == known.end()) return "unknown record kind '" + kind + "'";
  for (const auto& [key, v] : p.values)
    if (!k->second.count(key)) return "unknown key '" + key + "' for " + kind;
  // An empty value counts as missing, so a user cannot be given an empty password.
  auto need = [&](const char* key) -> std::string {
    return p.get(key).empty() ? std::string("missing ") + key : std::string();
  };
  if (kind == "SYSTEM") {
    // Check everything before changing anything: a bad line changes nothing.
    if (p.has("SID") && p.get("SID").size() != 3) return "SID must have 3 characters";
    auto cl = splitList(p.get("CLIENTS"));
    for (auto& c : cl)
      if (!validClient(c)) return "CLIENTS: '" + c + "' is not a 3-digit client";
    if (p.has("SID")) cfg.sid = p.get("SID");
    if (p.has("CLIENTS")) cfg.clients = cl;
    // Keys that are absent keep their present value, so several system lines add up and a later
    // one overrides only what it names.
    auto set = [&](const char* key, std::string& field) {
      if (p.has(key)) field = p.get(key);
    };
    set("RELEASE", cfg.release);
    set("PATCHLEVEL", cfg.patchlevel);
    set("KERNEL", cfg.kernel);
    set("KERNELLEVEL", cfg.kernelLevel);
    set("OS", cfg.os);
    set("OSLEVEL", cfg.osLevel);
    set("DB", cfg.db);
    set("DBHOST", cfg.dbhost);
    set("TRANSPORT", cfg.transport);
    set("ORQVERSION", cfg.orqVersion);
    set("ORQRELEASE", cfg.orqRelease);
    set("ORQFIXPACK", cfg.orqFixpack);
    set("ORQLAFIX", cfg.orqLafix);
    set("CODEPAGE", cfg.codepage);
    return "";
  }
  if (kind == "SERVER") {
    for (const char* key : {"NAME", "HOST", "PORT"})
      if (auto e = need(key); !e.empty()) return e;
    AppServer s;
    s.name = p.get("NAME");
    s.host = p.get("HOST");
    if (!isLoopback(s.host)) return "HOST '" + s.host + "' is not an IPv4 loopback address";
    if (!parsePort(p.get("PORT"), s.port)) return "PORT '" + p.get("PORT") + "' is not a port";
    s.sysnr = p.get("SYSNR", "00");
    if (s.sysnr.size() != 2 || !std::all_of(s.sysnr.begin(), s.sysnr.end(), ::isdigit))
      return "SYSNR must have 2 digits";
    // server() also matches host addresses, so a name equal to the address of an earlier server is
    // refused too. Two servers may share one host.
    if (cfg.server(s.name)) return "server '" + s.name + "' defined twice";
    cfg.servers.push_back(s);
    return "";
  }
  if (kind == "MSGSERVER") {
    // Both values start from the current settings and are stored only after both checks, so a bad
    // PORT does not leave a new HOST behind.
    std::string host = p.get("HOST", cfg.msHost);
    if (!isLoopback(host)) return "HOST '" + host + "' is not an IPv4 loopback address";
    int port = cfg.msPort;
    if (p.has("PORT") && !parsePort(p.get("PORT"), port))
      return "PORT '" + p.get("PORT") + "' is not a port";
    cfg.msHost = host;
    cfg.msPort = port;
    return "";
  }
  if (kind == "GROUP") {
    for (const char* key : {"NAME", "SERVERS"})
      if (auto e = need(key); !e.empty()) return e;
    LogonGroup g{p.get("NAME"), splitList(p.get("SERVERS"))};
    // Servers must already be known: define them further up or in a file that sorts earlier.
    for (const auto& s : g.servers)
      if (!cfg.server(s)) return "group '" + g.name + "': unknown server '" + s + "'";
    if (cfg.group(g.name)) return "group '" + g.name + "' defined twice";
    cfg.groups.push_back(g);
    return "";
  }
  if (kind == "USER") {
    for (const char* key : {"NAME", "PASSWORD"})
      if (auto e = need(key); !e.empty()) return e;
    User u;
    // Stored in upper case because user() upper-cases the name it looks for and then compares
    // exactly.
    u.name = upper(p.get("NAME"));
    if (u.name.size() > 12) return "user name longer than 12 characters";
    u.password = p.get("PASSWORD");
    // Copies the client list as it is now. A system line read later does not change it, so a user
    // defined before that line keeps the older clients.
    u.clients = p.has("CLIENTS") ? splitList(p.get("CLIENTS")) : cfg.clients;
    for (auto& c : u.clients)
      if (!validClient(c)) return "CLIENTS: '" + c + "' is not a 3-digit client";
    std::string locked = p.get("LOCKED", "0");
    if (locked != "0" && locked != "1") return "LOCKED must be 0 or 1";
    u.locked = locked == "1";
    if (cfg.user(u.name)) return "user '" + u.name + "' defined twice";
    cfg.users.push_back(u);
    return "";
  }
  // HOST
  if (auto e = need("NAME"); !e.empty()) return e;
  HostRow h{p.get("NAME"), p.get("PRODUCT"), p.get("VERSION"), p.get("DBHOST", cfg.dbhost)};
  // The hosts function cuts values at the column width without notice; refusing them here makes
  // the mistake visible.
  if (h.name.size() > 36 || h.product.size() > 4 || h.version.size() > 12 || h.dbhost.size() > 70)
    return "a value is wider than its column (NAME 36, PRODUCT 4, VERSION 12, DBHOST 70)";
  cfg.hosts.push_back(h);
  return "";
}

}  // namespace

// Two passes, so a matching name wins over a matching host even when the host belongs to an
// earlier server. Of servers sharing a host, the first is returned. The pointer is valid only
// until `servers` changes.
const AppServer* SystemConfig::server(const std::string& n) const {
  for (const auto& s : servers)
    if (s.name == n) return &s;
  for (const auto& s : servers)
    if (s.host == n) return &s;
  return nullptr;
}

const User* SystemConfig::user(const std::string& n) const {
  std::string u = upper(n);
  for (const auto& x : users)
    if (x.name == u) return &x;
  return nullptr;
}

const LogonGroup* SystemConfig::group(const std::string& n) const {
  for (const auto& g : groups)
    if (g.name == n) return &g;
  return nullptr;
}

// False only when the file cannot be opened; bad lines are reported through `errors` and the
// result stays true.
bool loadFixtureFile(const std::string& path, SystemConfig& cfg, std::vector<std::string>& errors) {
  std::ifstream in(path);
  if (!in) {
    errors.push_back(path + ": cannot be read");
    return false;
  }
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    // Files with CRLF line ends would otherwise carry the '\r' into the last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t", start);
    std::string kind =
        upper(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Fresh for each line, so no key carries over from the line before.
    rfc::ConnectParams p;
    std::string err;
    if (!rfc::parseConnectString(end == std::string::npos ? "" : line.substr(end), p, err)) {
      // The parser's messages speak of connect strings; say it our way.
      size_t c = err.find(": ");
      errors.push_back(path + ":" + std::to_string(no) + ": " +
                       (c == std::string::npos ? err : err.substr(c + 2)));
      continue;
    }
    std::string why = applyRecord(kind, p, cfg);
    if (!why.empty()) errors.push_back(path + ":" + std::to_string(no) + ": " + why);
  }
  return true;
}

bool loadFixtureDir(const std::string& dir, SystemConfig& cfg, std::vector<std::string>& errors) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    errors.push_back(dir + ": cannot be read");
    return false;
  }
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The length test leaves out a file named just ".txt".
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) files.push_back(n);
  }
  ::closedir(d);
  // readdir() returns names in no fixed order. The sort is by character, so "10.txt" is read
  // before "9.txt".
  std::sort(files.begin(), files.end());
  // The result is ignored on purpose: an unreadable file is already in `errors`, and the remaining
  // files still load.
  for (const auto& f : files) loadFixtureFile(dir + "/" + f, cfg, errors);
  return true;
}

std::string defaultFixtureDir() {
#ifdef SAPSIM_FIXTURE_DIR
  return SAPSIM_FIXTURE_DIR;
#else
  // Relative, so it depends on the directory the program is started in.
  return "sapsim/fixtures/demo";
#endif
}

}  // namespace qvn::sapsim
