// RegistryApi over the Win32 registry functions (ANSI forms).
#include <windows.h>

#include "registry.h"

namespace qvn::win {
namespace {

HKEY Key(RegKey key) { return reinterpret_cast<HKEY>(key); }

// Holds no state of its own: handles belong to the caller, who must release them through CloseKey.
// Win32 results go into locals of the Windows types first and are then copied out, whatever the
// result code.
class Win32Registry : public RegistryApi {
 public:
  long ConnectRegistry(const char* host, RegKey root, RegKey* result) override {
    // Starts null so that a call that stores no handle gives the caller 0.
    HKEY opened = nullptr;
    const long rc = RegConnectRegistryA(host, Key(root), &opened);
    *result = reinterpret_cast<RegKey>(opened);
    return rc;
  }
  long OpenKeyEx(RegKey key, const char* subKey, unsigned long access, RegKey* result) override {
    HKEY opened = nullptr;
    const long rc = RegOpenKeyExA(Key(key), subKey, 0, access, &opened);
    *result = reinterpret_cast<RegKey>(opened);
    return rc;
  }
  long CreateKeyEx(RegKey key, const char* subKey, unsigned long options, unsigned long access,
                   RegKey* result, unsigned long* disposition) override {
    HKEY opened = nullptr;
    DWORD how = 0;
    // Null security attributes give a new key the default security and a handle that child
    // processes do not inherit.
    const long rc =
        RegCreateKeyExA(Key(key), subKey, 0, nullptr, options, access, nullptr, &opened, &how);
    *result = reinterpret_cast<RegKey>(opened);
    if (disposition != nullptr) *disposition = how;
    return rc;
  }
  long CloseKey(RegKey key) override { return RegCloseKey(Key(key)); }
  long EnumValue(RegKey key, unsigned long index, char* name, unsigned long* nameSize,
                 unsigned long* type, unsigned char* data, unsigned long* dataSize) override {
    // nameSize must not be null. dataSize may be, but Windows then requires data to be null as
    // well.
    DWORD nameLength = *nameSize, kind = 0, dataLength = dataSize != nullptr ? *dataSize : 0;
    const long rc = RegEnumValueA(Key(key), index, name, &nameLength, nullptr, &kind, data,
                                  dataSize != nullptr ? &dataLength : nullptr);
    *nameSize = nameLength;
    if (type != nullptr) *type = kind;
    if (dataSize != nullptr) *dataSize = dataLength;
    return rc;
  }
  long QueryValueEx(RegKey key, const char* name, unsigned long* type, unsigned char* data,
                    unsigned long* dataSize) override {
    // dataSize is read unconditionally and must not be null. With null data the call reports the
    // size needed, so a caller can ask first and allocate afterwards.
    DWORD kind = 0, length = *dataSize;
    const long rc = RegQueryValueExA(Key(key), name, nullptr, &kind, data, &length);
    if (type != nullptr) *type = kind;
    *dataSize = length;
    return rc;
  }
  long QueryInfoKey(RegKey key, RegKeyInfo* info) override {
    DWORD subkeys = 0, maxSubkey = 0, maxClass = 0, values = 0, maxValueName = 0, maxValueData = 0,
          security = 0;
    FILETIME written{};
    const long rc =
        RegQueryInfoKeyA(Key(key), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, &maxClass,
                         &values, &maxValueName, &maxValueData, &security, &written);
    info->subkeys = subkeys;
    info->maxSubkeyName = maxSubkey;
    info->maxClass = maxClass;
    info->values = values;
    info->maxValueName = maxValueName;
    info->maxValueData = maxValueData;
    info->securityDescriptor = security;
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. The cast must come before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    info->lastWriteTime =
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return rc;
  }
  unsigned long ExpandEnvironment(const char* source, char* target, unsigned long size) override {
    return ExpandEnvironmentStringsA(source, target, size);
  }
};

}  // namespace

RegistryApi& SystemRegistry() {
  // Built on the first call and shared by later callers, who get a reference and must not delete
  // it.
  static Win32Registry registry;
  return registry;
}

}  // namespace qvn::win
