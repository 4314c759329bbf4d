/*
 * Parses connect strings in one pass from left to right and resolves the service names and R3NAME
 * values that such strings carry. The functions share no state and do not call one another. They
 * report bad input through the return value, false with a message or -1, while splitR3Name accepts
 * any text.
 */
#include "connstr.h"

#include <cctype>
#include <cstdlib>

#include "qvn_socket.h"

namespace qvn::rfc {

// `out` is not cleared first, and pairs are stored as they are read: after a failure it holds the
// pairs before the faulty one.
bool parseConnectString(const std::string& text, ConnectParams& out, std::string& error) {
  size_t i = 0, n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    size_t keyStart = i;
    while (i < n && text[i] != '=' && !blank(text[i])) ++i;
    std::string key = text.substr(keyStart, i - keyStart);
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A blank also ends the key, so "A =1" is rejected here.
    if (i >= n || text[i] != '=') {
      error = "connect string: key '" + key + "' at position " + std::to_string(keyStart) +
              " has no '='";
      return false;
    }
    if (key.empty()) {
      error = "connect string: missing key at position " + std::to_string(keyStart);
      return false;
    }
    ++i;  // '='
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      size_t start = i;
      size_t end = std::string::npos;
      for (size_t j = i; j < n; ++j) {
        // In P="a"b" X=1 the second quote is followed by b and belongs to the value, which becomes
        // a"b.
        if (text[j] == '"' && (j + 1 == n || blank(text[j + 1]))) {
          end = j;
          break;
        }
      }
      if (end == std::string::npos) {
        error = "connect string: unterminated quoted value of key '" + key + "'";
        return false;
      }
      value = text.substr(start, end - start);
      i = end + 1;
    } else {
      size_t start = i;
      while (i < n && !blank(text[i])) ++i;
      value = text.substr(start, i - start);
    }
    out.values[key] = value;
  }
  return true;
}

int servicePort(const std::string& s) {
  if (s.empty()) return -1;
  bool digits = s.size() <= 5;
  for (char c : s) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  // At most five digits reach strtol, so it cannot overflow; "0" and "70000" give -1 without a
  // name lookup.
  if (digits) {
    long p = std::strtol(s.c_str(), nullptr, 10);
    return (p > 0 && p <= 65535) ? static_cast<int>(p) : -1;
  }
#ifdef _WIN32
  // Winsock keeps the answer in storage of the calling thread.
  if (qvn::sock::startup())
    if (const servent* res = ::getservbyname(s.c_str(), "tcp")) return ntohs(res->s_port);
#else
  servent se{};
  servent* res = nullptr;
  char buf[1024];
  if (::getservbyname_r(s.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res)
    return ntohs(res->s_port);
#endif
  if (s.size() == 7 && s.compare(0, 5, "sapgw") == 0 &&
      std::isdigit(static_cast<unsigned char>(s[5])) &&
      std::isdigit(static_cast<unsigned char>(s[6])))
    return 3300 + (s[5] - '0') * 10 + (s[6] - '0');
  if (s.size() > 5 && s.compare(0, 5, "sapms") == 0) return 3600;
  return -1;
}

void splitR3Name(const std::string& r3name, std::string& route, std::string& system) {
  if (!r3name.empty() && r3name[0] == '/') {
    // The leading slash guarantees a match: "/DEV" gives route "/" and system "DEV".
    size_t slash = r3name.rfind('/');
    route = r3name.substr(0, slash + 1);
    system = r3name.substr(slash + 1);
  } else {
    route.clear();
    system = r3name;
  }
}

}  // namespace qvn::rfc
