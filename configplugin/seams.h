// What the plug-in needs of its platform, each behind a narrow interface: the
// Windows DLL plugs in the real registry, crypto services, dialog, message box
// and host queries; the tests plug in fakes.
#pragma once

#include <cstddef>
#include <string>

namespace qvn::conf {

struct InstanceSettings;

// String values of a key below HKEY_LOCAL_MACHINE. `path` is the key's path
// ("SOFTWARE\...\Environment").
class RegistrySeam {
 public:
  virtual ~RegistrySeam() = default;
  // Reads the data of value `name` of the key (the key is not created). False
  // when the key or the value is missing or unreadable, or when its data is
  // longer than `maxBytes`; `data` then is unspecified. The data is handed over
  // as stored, with any terminating NUL.
  virtual bool queryValue(const std::string& path, const std::string& name, std::size_t maxBytes,
                          std::string& data) = 0;
  // Writes `text` as a string value (REG_SZ, data = text and its NUL), creating
  // the key and every missing key above it. Failures are not reported.
  virtual void setStringValue(const std::string& path, const std::string& name,
                              const std::string& text) = 0;
  // Deletes one value of the key (the key is not created); a missing key or
  // value is ignored.
  virtual void deleteValue(const std::string& path, const std::string& name) = 0;
};

// The agent framework's password encryption: 0 on success, else an error code.
class PasswordService {
 public:
  virtual ~PasswordService() = default;
  virtual int decrypt(const std::string& text, std::string& out) = 0;
  // Encrypts with algorithm "AES256" and key label "default".
  virtual int encrypt(const std::string& text, std::string& out) = 0;
};

// A message box with no owner, title "Error", the error icon and an OK button.
class MessageBoxSeam {
 public:
  virtual ~MessageBoxSeam() = default;
  virtual void showError(const std::string& text) = 0;
};

// Shows the logon settings dialog over the record, modally and with no owner.
// True when it ended with OK (the record then holds the edited values); false
// when it ended in any other way or could not be shown (the record is as it was).
class DialogRunner {
 public:
  virtual ~DialogRunner() = default;
  virtual bool runModal(InstanceSettings& settings) = 0;
};

// Queries of the host process and computer.
class HostSeam {
 public:
  virtual ~HostSeam() = default;
  // This computer's host name as the socket layer reports it; empty when the
  // query fails.
  virtual std::string hostName() = 0;
  // The host process's current directory.
  virtual std::string currentDirectory() = 0;
};

struct PluginServices {
  RegistrySeam& registry;
  PasswordService& passwords;
  DialogRunner& dialog;
  MessageBoxSeam& messages;
  HostSeam& host;
  // The plug-in's defaultPassword setting: the password a record starts with
  // when the registry stores none, or stores a password-file reference.
  std::string defaultPassword;
};

}  // namespace qvn::conf
