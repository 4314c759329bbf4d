// The simulated SAP system's configuration, loaded from fixture files.
//
// Fixture format: a fixture set is a directory; every "*.txt" file in it is
// read in name order. Each line is one record:
//     <kind> KEY=VALUE KEY="VALUE WITH BLANKS" ...
// Blank lines and lines starting with '#' are ignored. Keys are
// case-insensitive. A malformed line is reported as "file:line: reason" and
// skipped; the rest still loads. Kinds and their keys:
//     system    SID= CLIENTS=000,001 RELEASE= PATCHLEVEL= KERNEL= KERNELLEVEL=
//               OS= OSLEVEL= DB= DBHOST= TRANSPORT= ORQVERSION= ORQRELEASE=
//               ORQFIXPACK= ORQLAFIX= CODEPAGE=
//     server    NAME= HOST= PORT= SYSNR=          one application server
//     msgserver HOST= PORT=                       the message server
//     group     NAME= SERVERS=name1,name2         a logon group
//     user      NAME= PASSWORD= CLIENTS=000,001 [LOCKED=1]
//     host      NAME= PRODUCT= VERSION= DBHOST=   one "/VANTOR/ORQ_HOSTS" row
// Hosts must be IPv4 loopback addresses (127.x.y.z): the simulator never
// listens elsewhere. User names are matched without regard to case (SAP
// upper-cases them); passwords are compared exactly.
#pragma once

#include <string>
#include <vector>

namespace qvn::sapsim {

struct AppServer {
  std::string name;  // instance name, e.g. "devapp1_DEV_00"
  std::string host;  // loopback address it listens on
  int port = 0;      // 0 = ephemeral
  std::string sysnr = "00";
};

struct LogonGroup {
  std::string name;
  std::vector<std::string> servers;  // AppServer names
};

struct User {
  std::string name;  // upper case
  std::string password;
  std::vector<std::string> clients;
  bool locked = false;
};

struct HostRow {
  std::string name, product, version, dbhost;
};

struct SystemConfig {
  std::string sid = "DEV";
  std::vector<std::string> clients{"000", "001"};
  std::string release = "620", patchlevel = "SAPKB62045", kernel = "640", kernelLevel = "175";
  std::string os = "Linux", osLevel = "5.10", db = "ORACLE", dbhost = "devdb01";
  std::string transport = "ORQK620_00049";
  std::string orqVersion = "06", orqRelease = "01", orqFixpack = "00", orqLafix = "0000";
  std::string codepage = "1100";
  std::vector<AppServer> servers;
  std::string msHost = "127.0.0.1";
  int msPort = 3600;
  std::vector<LogonGroup> groups;
  std::vector<User> users;
  std::vector<HostRow> hosts;

  const AppServer* server(const std::string& nameOrHost) const;
  const User* user(const std::string& name) const;  // any case
  const LogonGroup* group(const std::string& name) const;
};

// Loads every *.txt of `dir` into `cfg` (which keeps its defaults for what the
// files do not set). Returns false when the directory cannot be read; bad
// lines only add to `errors`.
bool loadFixtureDir(const std::string& dir, SystemConfig& cfg, std::vector<std::string>& errors);
// Loads one file (for tests); same rules.
bool loadFixtureFile(const std::string& path, SystemConfig& cfg, std::vector<std::string>& errors);

// The fixture set compiled in as default ("demo").
std::string defaultFixtureDir();

}  // namespace qvn::sapsim
