// The plug-in's flows: the identity file, the instance's Environment key, the
// password forms, configure and removal, and the marker file for the host.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "seams.h"
#include "settings.h"

namespace qvn::conf {

// The tag of a text encrypted by the framework's crypto services.
inline constexpr const char* kPasswordTag = "{AES256:keyfile:a}";
// A decryption whose output still carries the tag is repeated, at most this
// many rounds in all; a text still tagged after them counts as a failed
// decryption.
inline constexpr int kMaxDecryptRounds = 8;
// The code shown when the rounds run out (the crypto services' code of a
// malformed text).
inline constexpr int kDecryptRoundsExceeded = 2;
// A stored value with more data than this counts as absent.
inline constexpr std::size_t kMaxValueBytes = 520;

// The 22 values the plug-in knows, in the order in which removal deletes them.
extern const std::array<const char*, 22> kEnvironmentValueNames;

// Reads section "[Identity]" of the identity file: the text after "ZorTask="
// becomes the instance name, the text after "ZorVers=" the level name; a name
// the file does not give stays as it was. 0 when the file could be opened,
// otherwise the system's error code of the failed open (-1 when none).
int ReadIdentityFile(const char* path, std::string& level, std::string& instance);

// True when the names can form the instance key: neither is empty, and neither
// holds a path separator.
bool ValidIdentityNames(const std::string& level, const std::string& instance);

// "SOFTWARE\Varnell\QVN\<level>\<instance>\Environment".
std::string EnvironmentKeyPath(const std::string& level, const std::string& instance);

std::string GetEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& level,
                                const std::string& instance);
void SetEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& value,
                         const std::string& level, const std::string& instance);
void DeleteEnvironmentValue(RegistrySeam& registry, const char* name, const std::string& level,
                            const std::string& instance);
// Deletes the 22 values; the key and its other values remain.
void RemoveConfiguration(RegistrySeam& registry, const std::string& level,
                         const std::string& instance);

// Sets usePassword, password and passwordFile from a stored SAPPASSWORD.
void DecodePassword(const PluginServices& services, const std::string& stored,
                    InstanceSettings& settings);

// The SAPPASSWORD text of the record. False when the encryption failed (the
// message box has said so); `text` then is empty.
bool EncodePassword(const PluginServices& services, const InstanceSettings& settings,
                    std::string& text);

// Sets `key` = `value` in `section` of an INI-style file, keeping the file's
// other sections and keys (names are compared without regard to case). False
// when the file cannot be read or written.
bool WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value);

// "<directory>\QVNENV_<identifier>" (with "/" on other systems than Windows).
std::string MarkerFilePath(const std::string& directory, const std::string& identifier);

// The configure flow: 0 after a save, 1 when the dialog did not end with OK or
// the identity file names no usable instance, otherwise the identity file's
// open error.
int ConfigureInstance(const PluginServices& services, const char* identityFile);

// The plug-in's entry: mode 0 configures, any other mode removes the
// instance's settings (0, 1 for an unusable identity file, or the open error).
int InitExit(const PluginServices& services, int mode, const char* identityFile);

}  // namespace qvn::conf
