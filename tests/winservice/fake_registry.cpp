/*
 * Keeps a registry in memory so that code written against RegistryApi can run without Windows.
 * Tests seed the tree through Key, SetString and SetDword; the code under test then reaches it
 * through the API calls. Opening and creating share Walk, which follows a path and hands out a
 * numbered handle, and the other calls turn that number back into a node with Resolve. A handle
 * works until CloseKey erases it, after which Resolve finds nothing and the calls return 6.
 */
#include "fake_registry.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace qvn::win::testing {
namespace {

bool Same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes make no difference, and an
// empty path gives no parts at all.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '\\');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

FakeKey* FakeKey::Find(const std::string& child) {
  for (auto& key : subkeys)
    if (Same(key->name, child)) return key.get();
  return nullptr;
}

FakeKey* FakeKey::Add(const std::string& child) {
  // Nodes are held by unique_ptr, so the FakeKey pointers in handles_ stay valid when this vector
  // grows and moves its elements.
  subkeys.push_back(std::make_unique<FakeKey>());
  subkeys.back()->name = child;
  return subkeys.back().get();
}

FakeRegistry::FakeRegistry() {}

FakeKey& FakeRegistry::Key(const std::string& path) {
  FakeKey* key = &roots_[2];
  for (const std::string& part : Split(path)) {
    FakeKey* child = key->Find(part);
    key = child != nullptr ? child : key->Add(part);
  }
  return *key;
}

void FakeRegistry::SetString(const std::string& path, const std::string& name,
                             const std::string& text, unsigned long type, bool terminated) {
  // The NUL counts as data, as in the real registry: "100" is stored as 4 bytes. Setting a name
  // twice appends a second value; QueryValueEx then finds the first and EnumValue lists both.
  Key(path).values.push_back({name, type, terminated ? text + '\0' : text});
}

void FakeRegistry::SetDword(const std::string& path, const std::string& name, unsigned value) {
  Key(path).values.push_back(
      {name, kRegDword, std::string(reinterpret_cast<const char*>(&value), 4)});
}

FakeKey* FakeRegistry::Resolve(RegKey key) {
  if (key >= kHkeyClassesRoot && key <= kHkeyUsers) return &roots_[key - kHkeyClassesRoot];
  auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : found->second;
}

long FakeRegistry::Walk(RegKey key, const char* subKey, bool create, RegKey* result,
                        unsigned long* disposition) {
  FakeKey* node = Resolve(key);
  if (node == nullptr) return 6;  // ERROR_INVALID_HANDLE
  // A root opened without a subkey is returned as itself and gets no entry in handles_, so
  // OpenHandles does not count it.
  if (subKey == nullptr && key >= kHkeyClassesRoot && key <= kHkeyUsers) {
    *result = key;
    return kErrorSuccess;
  }
  bool created = false;
  for (const std::string& part : Split(subKey != nullptr ? subKey : "")) {
    FakeKey* child = node->Find(part);
    if (child == nullptr) {
      // Returns before *result is written or a handle is made, so a failed open leaves nothing to
      // close.
      if (!create) return kErrorFileNotFound;
      child = node->Add(part);
      created = true;
    }
    node = child;
  }
  // 1 is REG_CREATED_NEW_KEY and 2 is REG_OPENED_EXISTING_KEY. One added part anywhere on the path
  // is enough for 1.
  if (disposition != nullptr) *disposition = created ? 1 : 2;
  *result = next_++;
  handles_[*result] = node;
  return kErrorSuccess;
}

long FakeRegistry::ConnectRegistry(const char*, RegKey, RegKey*) {
  return 53;
}  // ERROR_BAD_NETPATH

long FakeRegistry::OpenKeyEx(RegKey key, const char* subKey, unsigned long, RegKey* result) {
  return Walk(key, subKey, false, result, nullptr);
}

long FakeRegistry::CreateKeyEx(RegKey key, const char* subKey, unsigned long, unsigned long,
                               RegKey* result, unsigned long* disposition) {
  return Walk(key, subKey, true, result, disposition);
}

long FakeRegistry::CloseKey(RegKey key) {
  if (key >= kHkeyClassesRoot && key <= kHkeyUsers) return kErrorSuccess;
  return handles_.erase(key) == 1 ? kErrorSuccess : 6;
}

long FakeRegistry::EnumValue(RegKey key, unsigned long index, char* name, unsigned long* nameSize,
                             unsigned long* type, unsigned char* data, unsigned long* dataSize) {
  FakeKey* node = Resolve(key);
  if (node == nullptr) return 6;
  if (index >= node->values.size()) return kErrorNoMoreItems;
  const FakeValue& value = node->values[index];
  // On input nameSize counts the NUL, on output it does not: name "A" needs 2 and returns 1.
  // Callers must therefore reset it before the next call.
  if (value.name.size() + 1 > *nameSize) return kErrorMoreData;
  std::memcpy(name, value.name.c_str(), value.name.size() + 1);
  *nameSize = static_cast<unsigned long>(value.name.size());
  if (type != nullptr) *type = value.type;
  if (data != nullptr) {
    // By now the name and type are already written. The data buffer stays untouched and dataSize
    // reports the needed size, for example 3001 for 3000 characters and their NUL.
    if (value.bytes.size() > *dataSize) {
      *dataSize = static_cast<unsigned long>(value.bytes.size());
      return kErrorMoreData;
    }
    std::memcpy(data, value.bytes.data(), value.bytes.size());
  }
  if (dataSize != nullptr) *dataSize = static_cast<unsigned long>(value.bytes.size());
  return kErrorSuccess;
}

long FakeRegistry::QueryValueEx(RegKey key, const char* name, unsigned long* type,
                                unsigned char* data, unsigned long* dataSize) {
  FakeKey* node = Resolve(key);
  if (node == nullptr) return 6;
  for (const FakeValue& value : node->values) {
    if (!Same(value.name, name)) continue;
    if (type != nullptr) *type = value.type;
    if (value.bytes.size() > *dataSize) {
      *dataSize = static_cast<unsigned long>(value.bytes.size());
      return kErrorMoreData;
    }
    std::memcpy(data, value.bytes.data(), value.bytes.size());
    *dataSize = static_cast<unsigned long>(value.bytes.size());
    return kErrorSuccess;
  }
  return kErrorFileNotFound;
}

long FakeRegistry::QueryInfoKey(RegKey key, RegKeyInfo* info) {
  FakeKey* node = Resolve(key);
  if (node == nullptr) return 6;
  info->values = static_cast<unsigned long>(node->values.size());
  info->subkeys = static_cast<unsigned long>(node->subkeys.size());
  return kErrorSuccess;
}

unsigned long FakeRegistry::ExpandEnvironment(const char* source, char* target,
                                              unsigned long size) {
  std::string out;
  for (const char* p = source; *p;) {
    const char* end = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
    // Without a closing percent sign there is no name to look up, so end() stands for unknown.
    // Names are matched with regard to case.
    auto known = end != nullptr ? environment.find(std::string(p + 1, end)) : environment.end();
    if (known != environment.end()) {
      out += known->second;
      p = end + 1;
    } else {
      // Copies one character and scans on, so the closing sign of an unknown name can open the
      // next: in %A%B% with only B known, %A is kept and %B% is replaced.
      out += *p++;
    }
  }
  const unsigned long needed = static_cast<unsigned long>(out.size() + 1);
  // A result that does not fit leaves target alone; the caller sees this from a return value
  // larger than size.
  if (needed <= size) std::memcpy(target, out.c_str(), needed);
  return needed;
}

}  // namespace qvn::win::testing
