// Naming of the agent in the framework and the first registration of its
// subnodes.
//
// The framework builds the node names "<subsystem id>:<host name>:Kelto";
// together with the two separators they must stay within 31 characters.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "osk.h"
#include "osv1.h"
#include "plosk_log.h"
#include "qvn_records.h"
#include "qvnruntime.h"
#include "qvnruntime_internal.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcNaming{"qvnmain", "PlMain"};

constexpr size_t kNodeNameLimit = 31;  // subsystem id + host name + 7
constexpr size_t kNodeNameFixed = 7;   // two separators and "Kelto"
constexpr char kNodeType[] = "Kelto";
constexpr char kSeparator[] = ":";
constexpr size_t kHostNameMax = 127;
constexpr size_t kSapHostMax = 511;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string CutAt(const std::string& text, char stop) {
  const size_t at = text.find(stop);
  return at == std::string::npos ? text : text.substr(0, at);
}

// What the length rule leaves for the part after the prefix and host name.
size_t Budget(const std::string& prefix, const std::string& hostName) {
  const size_t used = prefix.size() + kNodeNameFixed + hostName.size();
  return used >= kNodeNameLimit ? 0 : kNodeNameLimit - used;
}

void ReportRc(const char* format, int rc) {
  char text[160];
  std::snprintf(text, sizeof text, format, rc);
  logmsg("000", "T", text);
}

void SetSeparatorAndNodeType() {
  int rc = OSK_SetSeparator(kSeparator);
  if (rc == 0)
    logmsg("000", "T", "OSK_SetSeparator using separater : ");
  else
    ReportRc("OSK_SetSeparator call failed with return code %d", rc);
  rc = OSK_SetNodeType(kNodeType);
  if (rc == 0)
    logmsg("000", "T", "OSK_SetNodeType using Kelto ");
  else
    ReportRc("OSK_SetNodeType call failed with return code %d", rc);
}

// "Agent started." and the pending agent messages, once per process.
void SendStartEntry() {
  PLOSK_insert_log("QVN5200I", "Agent started.", KELTO_AGENT);
  agent_message_send(0);
  agent_message_send(1);
}

// The trace texts of one way of naming the subsystem.
struct NamingTexts {
  const char* original;
  const char* truncated;
  const char* accepted;
  const char* refused;  // a format with the framework's result
};

constexpr NamingTexts kByDatabaseHost{
    "Original dbhost is ", "After truncated dbhost is ", "OSK_SetSubsystemId using dbhost name: ",
    "OSK_SetSubsystemId call using dbhost name failed with return code %d"};
constexpr NamingTexts kBySapHost{
    "Original saphostname is ", "After truncated saphostname is ",
    "OSK_SetSubsystemId using saphostname: ",
    "OSK_SetSubsystemId call using saphostname failed with return code %d"};

// Subsystem id (prefix and what the length rule leaves of `part`),
// separator and node type, then the start entry.
void NameAgent(const std::string& prefix, const std::string& hostName, std::string part,
               const NamingTexts& texts) {
  logmsg("000", "T", texts.original, part.c_str());
  part.resize(std::min(part.size(), Budget(prefix, hostName)));
  logmsg("000", "T", texts.truncated, part.c_str());
  const std::string subsystemId = prefix + Lower(part);
  const int rc = OSK_SetSubsystemId(subsystemId.c_str());
  if (rc == 0)
    logmsg("000", "T", texts.accepted, subsystemId.c_str());
  else
    ReportRc(texts.refused, rc);
  SetSeparatorAndNodeType();
  SendStartEntry();
}

std::string MachineHostName() {
  char name[kHostNameMax + 1] = {};
  if (gethostname(name, kHostNameMax) != 0 || name[0] == '\0') return "localhost";
  name[kHostNameMax] = '\0';
  return name;
}

// The logon language once the central instance is known: "EN", or the first
// two characters of SAPLANGUAGE cut at the first blank.
void SetLogonLanguage(const std::string& system) {
  char language[sizeof Rfcparms.language] = "EN";
  if (const char* configured = OSV1_GetEnv("SAPLANGUAGE")) {
    std::memset(language, 0, sizeof language);
    std::strncpy(language, configured, sizeof language - 1);
    if (char* blank = std::strchr(language, ' ')) *blank = '\0';
  }
  {
    // The field belongs to the connection code, which uses it under the
    // SAP-call lock.
    std::lock_guard<std::mutex> hold(orq_sap_call_lock());
    std::memcpy(Rfcparms.language, language, sizeof language);
  }
  logmsg("004", "L", system.c_str(), language);
}

#ifdef _WIN32
// The resolver functions of ws2_32, bound when first needed.
struct Resolver {
  using GetAddrInfo = int(WSAAPI*)(const char*, const char*, const struct addrinfo*,
                                   struct addrinfo**);
  using GetNameInfo = int(WSAAPI*)(const struct sockaddr*, socklen_t, char*, DWORD, char*, DWORD,
                                   int);
  using FreeAddrInfo = void(WSAAPI*)(struct addrinfo*);
  GetAddrInfo getAddrInfo = nullptr;
  GetNameInfo getNameInfo = nullptr;
  FreeAddrInfo freeAddrInfo = nullptr;
  // The Windows error number when a function could not be bound.
  DWORD bindError = 0;
};

const Resolver& BoundResolver() {
  static const Resolver resolver = [] {
    Resolver r;
    HMODULE module = LoadLibraryA("ws2_32.dll");
    if (module != nullptr) {
      r.getAddrInfo = reinterpret_cast<Resolver::GetAddrInfo>(
          reinterpret_cast<void*>(GetProcAddress(module, "getaddrinfo")));
      r.getNameInfo = reinterpret_cast<Resolver::GetNameInfo>(
          reinterpret_cast<void*>(GetProcAddress(module, "getnameinfo")));
      r.freeAddrInfo = reinterpret_cast<Resolver::FreeAddrInfo>(
          reinterpret_cast<void*>(GetProcAddress(module, "freeaddrinfo")));
    }
    if (r.getAddrInfo == nullptr || r.getNameInfo == nullptr || r.freeAddrInfo == nullptr) {
      const DWORD error = GetLastError();
      r.bindError = error != 0 ? error : ERROR_PROC_NOT_FOUND;
      r.getAddrInfo = nullptr;
    }
    return r;
  }();
  return resolver;
}

// The system's text of a resolver error, without its line end.
std::string ResolverErrorText(int error) {
  char text[1024] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                     sizeof text, nullptr);
  std::string result(text, length);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  return result;
}

// Whether the SAP host is a numeric IPv4 address, by Winsock's own parser;
// the trace line carries Winsock's error code (0 for an address).
bool IsIpv4Address(const std::string& sapHost, unsigned flags) {
  struct sockaddr_in address {};
  INT length = sizeof address;
  const int status = WSAStringToAddressA(const_cast<char*>(sapHost.c_str()), AF_INET, nullptr,
                                         reinterpret_cast<struct sockaddr*>(&address), &length) == 0
                         ? 0
                         : WSAGetLastError();
  if (flags & 0x01)
    TRC1_Printf(&trcNaming, TRC1_POS,
                status == 0 ? "'%s' is an IPv4 address, status = '%d'"
                            : "'%s' is not an IPv4 address, status = '%d'",
                sapHost.c_str(), status);
  return status == 0;
}

// Any text with a colon is taken for an IPv6 address: a host name holds none.
bool IsIpv6Address(const std::string& sapHost) { return sapHost.find(':') != std::string::npos; }

int ResolveAddress(const char* host, struct addrinfo** list) {
  const Resolver& resolver = BoundResolver();
  if (resolver.getAddrInfo == nullptr) return static_cast<int>(resolver.bindError);
  return resolver.getAddrInfo(host, nullptr, nullptr, list);
}
int NameOfAddress(const struct addrinfo* entry, char* name, size_t size) {
  return BoundResolver().getNameInfo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen),
                                     name, static_cast<DWORD>(size), nullptr, 0,
                                     NI_NOFQDN | NI_NAMEREQD);
}
void FreeAddresses(struct addrinfo* list) { BoundResolver().freeAddrInfo(list); }
std::string ResolverError(int error) { return ResolverErrorText(error); }
#else
bool IsIpv4Address(const std::string& sapHost, unsigned flags) {
  unsigned char address[sizeof(struct in_addr)];
  const bool ipv4 = inet_pton(AF_INET, sapHost.c_str(), address) == 1;
  if (flags & 0x01)
    TRC1_Printf(&trcNaming, TRC1_POS,
                ipv4 ? "'%s' is an IPv4 address" : "'%s' is not an IPv4 address", sapHost.c_str());
  return ipv4;
}

bool IsIpv6Address(const std::string& sapHost) {
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET6, sapHost.c_str(), address) == 1;
}

int ResolveAddress(const char* host, struct addrinfo** list) {
  return getaddrinfo(host, nullptr, nullptr, list);
}
int NameOfAddress(const struct addrinfo* entry, char* name, size_t size) {
  return getnameinfo(entry->ai_addr, entry->ai_addrlen, name, size, nullptr, 0,
                     NI_NOFQDN | NI_NAMEREQD);
}
void FreeAddresses(struct addrinfo* list) { freeaddrinfo(list); }
std::string ResolverError(int error) { return gai_strerror(error); }
#endif

}  // namespace

using namespace qvn::runtime;

// The SAP host's name for the subsystem id when SAP listed no host row: a
// numeric address is resolved to its name, a name is cut at its first dot.
std::string SapHostNamePart(std::string sapHost) {
  const unsigned flags = TRC1_Flags(&trcNaming);
  const auto ownHostName = [flags] {
    std::string host = OSK_GetHostname();
    if (flags & 0x80)
      TRC1_Printf(&trcNaming, TRC1_POS,
                  "no hostname for the SAP system found, using OSK hostname '%s' instead",
                  host.c_str());
    return host;
  };
  // Neither SAPHOST1 nor SAPHOST: nothing to test or resolve.
  if (sapHost.empty()) return ownHostName();
  if (flags & 0x01) TRC1_Printf(&trcNaming, TRC1_POS, "Trying to resolve: '%s'", sapHost.c_str());
  const bool ipv4 = IsIpv4Address(sapHost, flags);
  const bool ipv6 = IsIpv6Address(sapHost);
  if (flags & 0x01)
    TRC1_Printf(&trcNaming, TRC1_POS,
                ipv6 ? "'%s' is an IPv6 address" : "'%s' is not an IPv6 address", sapHost.c_str());
  if (!ipv4 && !ipv6) return CutAt(sapHost, '.');

  bool found = false;
  struct addrinfo* list = nullptr;
  const int rc = ResolveAddress(sapHost.c_str(), &list);
  if (rc != 0) {
    if (flags & 0x80)
      TRC1_Printf(&trcNaming, TRC1_POS, "error in getaddrinfo(%s): '%s'", sapHost.c_str(),
                  ResolverError(rc).c_str());
  } else {
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      char name[kSapHostMax + 1] = {};
      const int nrc = NameOfAddress(entry, name, sizeof name);
      if (nrc == 0) {
        if (flags & 0x01) TRC1_Printf(&trcNaming, TRC1_POS, "found hostname: '%s'", name);
        sapHost = name;
        found = true;
        break;
      }
      if (flags & 0x80)
        TRC1_Printf(&trcNaming, TRC1_POS, "error in getnameinfo(3): '%s'",
                    ResolverError(nrc).c_str());
    }
    FreeAddresses(list);
  }
  return found ? sapHost : ownHostName();
}

void NameAgentAndRegisterSubnodes() {
  static const char kWho[] = "PlMain: ";

  // 1. Prefix of the subsystem id.
  std::string prefix = "SAP-";
  if (const char* system = OSV1_GetEnv("SAPSYSTEMNAME"))
    prefix = CutAt(std::string(system).substr(0, 6), ' ') + "-";

  // 2. The SAP host, for naming when SAP lists no host at all.
  const char* configuredSapHost = OSV1_GetEnv("SAPHOST1");
  if (configuredSapHost == nullptr) configuredSapHost = OSV1_GetEnv("SAPHOST");
  const std::string sapHost =
      configuredSapHost ? std::string(configuredSapHost).substr(0, kSapHostMax) : "";

  // 3. A fresh list.
  ClearSubNodes();

  // 4. and 5. The host name.
  std::string hostName;
  if (const char* configured = OSV1_GetEnv("PLOSK_HOSTNAME")) {
    hostName = std::string(configured).substr(0, kHostNameMax);
    logmsg("000", "T", "PLOSK_HOSTNAME is set in the ENV with value ", hostName.c_str());
  } else {
    hostName = MachineHostName();
    logmsg("000", "T", "PLOSK_HOSTNAME is not set in the ENV, using ", hostName.c_str(),
           " instead");
  }
  hostName = Lower(CutAt(hostName, '.'));
  if (prefix.size() + kNodeNameFixed + hostName.size() > kNodeNameLimit) {
    hostName.resize(kNodeNameLimit > prefix.size() + kNodeNameFixed
                        ? kNodeNameLimit - prefix.size() - kNodeNameFixed
                        : 0);
    logmsg("000", "T", "PLOSK_HOSTNAME is truncated to ", hostName.c_str());
  }

  // 6. Host name to the framework.
  const int rc = OSK_SetHostname(hostName.c_str());
  if (rc == 0)
    logmsg("000", "T", "OSK_SetHostname: ", hostName.c_str());
  else
    ReportRc("OSK_SetHostname call failed with return code %d", rc);

  // 7. to 10. One subnode per host row.
  bool firstRow = true;
  bool centralInstance = false;
  std::string lastName;
  orq_hosts_row_t buffer;
  std::memset(&buffer, 0, sizeof buffer);
  while (FetchHostRow(&buffer) == 0) {
    const HostRow row = ReadHostRow(buffer);
    if (firstRow) {
      firstRow = false;
      if (prefix == "SAP-") prefix = row.name.substr(0, 4);
      NameAgent(prefix, hostName, row.dbhost, kByDatabaseHost);
    }
    if (row.product.compare(0, 2, "ST") == 0) centralInstance = true;
    if (RegisterSubnode(row, kWho, false)) AddSubNode(row.name, kWho);
    lastName = row.name;
  }

  // 11. No host row at all: named by the SAP host.
  if (firstRow) NameAgent(prefix, hostName, SapHostNamePart(sapHost), kBySapHost);

  // 12. Central instance and logon language.
  if (!centralInstance) {
    logmsg("005", "L");
    logmsg("205", "E", kWho, "Monitoring Agent for Kelto: unable to find Central Instance");
  } else {
    SetLogonLanguage(lastName.substr(0, 3));
  }
}
