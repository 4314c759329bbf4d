// Connect strings of RfcOpenEx and the mapping of service names to ports.
//
// A connect string is a row of KEY=VALUE pairs separated by blanks. A value is
// either enclosed in double quotes (it then ends at the first double quote
// that is followed by a blank or the end of the string, so a value may itself
// hold a double quote) or runs up to the next blank. Keys are case-insensitive
// and stored in upper case; a later pair replaces an earlier one.
//
// Service names (GWSERV, MSSERV) become ports in this order:
//   1. a decimal number is the port itself ("3301");
//   2. a name the system's services database knows (/etc/services, tcp);
//   3. "sapgwNN" (NN two digits) is 3300 + NN;
//   4. "sapmsXXX" (any system name) is 3600.
// An empty GWSERV means 3300 + SYSNR.
#pragma once

#include <map>
#include <string>

namespace qvn::rfc {

struct ConnectParams {
  std::map<std::string, std::string> values;  // upper-case keys
  bool has(const std::string& key) const { return values.count(key) != 0; }
  std::string get(const std::string& key, const std::string& dflt = "") const {
    auto it = values.find(key);
    return it == values.end() ? dflt : it->second;
  }
};

// Parses `text`; on a malformed string returns false with `error` naming the
// key or position at fault (never a value).
bool parseConnectString(const std::string& text, ConnectParams& out, std::string& error);

// Port of a gateway / message-server service; -1 when the name is unknown.
int servicePort(const std::string& service);

// Splits an R3NAME of a logon-group open into route string and system name:
// "/H/router/S/3299/H/DEV" -> route "/H/router/S/3299/H/", system "DEV".
void splitR3Name(const std::string& r3name, std::string& route, std::string& system);

}  // namespace qvn::rfc
