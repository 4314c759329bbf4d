// A small registry walker: moves a current key by path text and enumerates
// its values. The Win32 registry calls it makes go through RegistryApi, so
// that the same code runs against the real registry (registry_win32.cpp) and
// against a registry of the tests' own.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::win {

// A registry key handle as the Win32 calls see it (HKEY).
using RegKey = std::uintptr_t;

inline constexpr RegKey kHkeyClassesRoot = 0x80000000u;
inline constexpr RegKey kHkeyCurrentUser = 0x80000001u;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
inline constexpr RegKey kHkeyUsers = 0x80000003u;

// Value types.
inline constexpr unsigned long kRegSz = 1;
inline constexpr unsigned long kRegExpandSz = 2;
inline constexpr unsigned long kRegDword = 4;

// Win32 result codes the code relies on.
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorMoreData = 234;
inline constexpr long kErrorNoMoreItems = 259;

// Access: every right, and always the 64-bit view of the registry.
inline constexpr unsigned long kKeyAllAccess = 0xF003F;
inline constexpr unsigned long kKeyRead = 0x20019;
inline constexpr unsigned long kKeyWow64_64Key = 0x0100;

struct RegKeyInfo {
  unsigned long values = 0, subkeys = 0;
  unsigned long maxSubkeyName = 0, maxClass = 0, maxValueName = 0, maxValueData = 0;
  unsigned long securityDescriptor = 0;
  std::uint64_t lastWriteTime = 0;
};

// The registry functions, one for one with the Win32 calls of the same name
// (the ANSI forms). Sizes are in and out as there: a name size counts
// characters without the terminator on return, a data size bytes.
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;
  virtual long ConnectRegistry(const char* host, RegKey root, RegKey* result) = 0;
  // A null sub key opens the key itself.
  virtual long OpenKeyEx(RegKey key, const char* subKey, unsigned long access, RegKey* result) = 0;
  virtual long CreateKeyEx(RegKey key, const char* subKey, unsigned long options,
                           unsigned long access, RegKey* result, unsigned long* disposition) = 0;
  virtual long CloseKey(RegKey key) = 0;
  virtual long EnumValue(RegKey key, unsigned long index, char* name, unsigned long* nameSize,
                         unsigned long* type, unsigned char* data, unsigned long* dataSize) = 0;
  virtual long QueryValueEx(RegKey key, const char* name, unsigned long* type, unsigned char* data,
                            unsigned long* dataSize) = 0;
  virtual long QueryInfoKey(RegKey key, RegKeyInfo* info) = 0;
  // Returns the size the expansion needs, terminator included; 0 on failure.
  virtual unsigned long ExpandEnvironment(const char* source, char* target, unsigned long size) = 0;
};

// The process's real registry (Windows builds only).
RegistryApi& SystemRegistry();

// Where Registry writes the lines that are written whatever the trace flags.
class RegistryTrace {
 public:
  virtual ~RegistryTrace() = default;
  virtual void Line(unsigned flag, const std::string& text) = 0;
};

class Registry {
 public:
  // Result codes.
  enum : unsigned {
    kDone = 0,
    kAlreadyOpen = 1,
    kNotOpenClose = 2,
    kNotOpen = 3,
    kTooSmall = 4,
    kBadArgument = 5,  // root not allowed, path empty or too long
    kApiFailed = 8,
    kNoMoreValues = 9,
    kBadState = 10,
    kNoNameSize = 11,
    kNoDataSize = 12,
    kNoPathLength = 13,
  };
  static constexpr size_t kPathSize = 1024;
  static constexpr size_t kHostSize = 32;

  Registry(RegistryApi& api, RegistryTrace* trace = nullptr);
  Registry(RegistryApi& api, RegistryTrace* trace, const char* host, RegKey root, const char* path,
           bool create);
  virtual ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  unsigned Open(const char* host, RegKey root, const char* path, bool create);
  unsigned Position(const char* path, bool create = false);
  unsigned EnumVals(char* name, unsigned long* nameSize, unsigned char* data,
                    unsigned long* dataSize, unsigned long* type, unsigned long* index = nullptr);
  unsigned QueryKey(char* path, unsigned long* pathLength, RegKeyInfo* info);
  unsigned GetInfo(bool* open, char* lastMethod, size_t lastMethodSize, char* path, size_t pathSize,
                   char* lastApi, size_t lastApiSize, long* lastApiResult, char* host,
                   size_t hostSize) const;
  unsigned Close();
  // "\" followed by the current path before its last backslash.
  std::string ParentPath() const;

  const std::string& CurrentPath() const { return path_; }
  bool IsOpen() const { return current_ != 0; }
  unsigned long Disposition() const { return disposition_; }

 private:
  void Reset(bool full);

  RegistryApi& api_;
  RegistryTrace* trace_;
  std::string path_;
  RegKey current_ = 0;
  RegKey root_ = 0;
  bool remote_ = false;
  std::string host_;
  int enumState_ = 0;  // 0 idle, 1 enumerating
  unsigned long enumIndex_ = 0;
  std::string lastApi_;
  long lastApiResult_ = 0;
  unsigned long disposition_ = 0;
  std::string lastMethod_;
  unsigned long access_ = kKeyAllAccess | kKeyWow64_64Key;
  unsigned long createOptions_ = 0;
};

}  // namespace qvn::win
