// A registry of the tests' own behind RegistryApi: a tree of keys under the
// four roots, names compared without regard to case, values kept in the order
// they were set, the result codes of the Win32 calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry.h"

namespace qvn::win::testing {

struct FakeValue {
  std::string name;
  unsigned long type;
  std::string bytes;  // as stored, terminator included when there is one
};

struct FakeKey {
  std::string name;
  std::vector<std::unique_ptr<FakeKey>> subkeys;
  std::vector<FakeValue> values;
  FakeKey* Find(const std::string& child);
  FakeKey* Add(const std::string& child);
};

class FakeRegistry : public RegistryApi {
 public:
  FakeRegistry();

  // Creates the key path below HKEY_LOCAL_MACHINE ("SOFTWARE\Varnell\QVN").
  FakeKey& Key(const std::string& path);
  // A string value; `terminated` false stores the text without its NUL.
  void SetString(const std::string& path, const std::string& name, const std::string& text,
                 unsigned long type = kRegSz, bool terminated = true);
  void SetDword(const std::string& path, const std::string& name, unsigned value);
  // Variables that ExpandEnvironmentStrings knows.
  std::map<std::string, std::string> environment;

  // Handles that are open and not predefined roots.
  size_t OpenHandles() const { return handles_.size(); }

  long ConnectRegistry(const char* host, RegKey root, RegKey* result) override;
  long OpenKeyEx(RegKey key, const char* subKey, unsigned long access, RegKey* result) override;
  long CreateKeyEx(RegKey key, const char* subKey, unsigned long options, unsigned long access,
                   RegKey* result, unsigned long* disposition) override;
  long CloseKey(RegKey key) override;
  long EnumValue(RegKey key, unsigned long index, char* name, unsigned long* nameSize,
                 unsigned long* type, unsigned char* data, unsigned long* dataSize) override;
  long QueryValueEx(RegKey key, const char* name, unsigned long* type, unsigned char* data,
                    unsigned long* dataSize) override;
  long QueryInfoKey(RegKey key, RegKeyInfo* info) override;
  unsigned long ExpandEnvironment(const char* source, char* target, unsigned long size) override;

 private:
  FakeKey* Resolve(RegKey key);
  long Walk(RegKey key, const char* subKey, bool create, RegKey* result,
            unsigned long* disposition);
  FakeKey roots_[4];
  std::map<RegKey, FakeKey*> handles_;
  RegKey next_ = 0x1000;
};

}  // namespace qvn::win::testing
