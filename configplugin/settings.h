// The SAP logon settings of one agent instance, as the configure flow loads
// them from the registry, the logon settings dialog edits them and the save
// writes them back. The record holds no limits of its own: the dialog's
// controls do.
#pragma once

#include <array>
#include <string>

namespace qvn::conf {

struct InstanceSettings {
  std::string identifier;                   // the instance name; shown, never edited
  std::array<std::string, 3> hostName;      // primary, alternate 1, alternate 2
  std::array<std::string, 3> systemNumber;  // one per host
  std::string clientNumber;
  std::string userId;
  bool usePassword = true;  // true: the password is stored; false: a password file is named
  std::string password;     // in clear, only while one configure call runs
  std::string passwordFile;
  std::string logonLanguage;
  bool rfcTrace = false;
  std::array<std::string, 3> gatewayName;     // one per host
  std::array<std::string, 3> gatewayService;  // one per host

  InstanceSettings() = default;
  InstanceSettings(const InstanceSettings&) = default;
  InstanceSettings& operator=(const InstanceSettings&) = default;
  ~InstanceSettings();
};

// Overwrites the text's characters before it is released or reused, so a
// password does not linger in freed memory.
void Wipe(std::string& text);

}  // namespace qvn::conf
