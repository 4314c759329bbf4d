/*
 * Wraps access to one registry tree through two handles, the root and the current key. Open
 * obtains the root, Position moves the current key within that tree, EnumVals and QueryKey work on
 * the current key, and Close releases the handles and readies the object for another Open. The
 * methods record their own name and the last API call with its raw result, which GetInfo hands out
 * after a failure. A call refused before it reaches the API leaves the earlier API result
 * standing.
 */
#include "registry.h"

#include <algorithm>
#include <cstring>

namespace qvn::win {
namespace {

// Copies text into a caller's buffer of `size` bytes, cut to fit; false when
// it had to be cut.
bool CopyOut(const std::string& text, char* buffer, size_t size) {
  // The size must be at least 1: with 0 the subtraction would wrap around and the null would be
  // written outside the buffer. Callers check this first.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

}  // namespace

Registry::Registry(RegistryApi& api, RegistryTrace* trace) : api_(api), trace_(trace) {
  Reset(true);
  lastMethod_ = "Constructor";
}

// With neither host nor root the object stays closed. The result of Open is not passed on here, so
// a caller has to ask GetInfo whether the key was opened.
Registry::Registry(RegistryApi& api, RegistryTrace* trace, const char* host, RegKey root,
                   const char* path, bool create)
    : Registry(api, trace) {
  if (host != nullptr || root != 0) Open(host, root, path, create);
}

Registry::~Registry() {
  lastMethod_ = "Destructor";
  if (IsOpen()) Close();
}

// Only forgets the handles and does not close them, so they must be released beforehand. A partial
// reset keeps the last method, API name and result for GetInfo.
void Registry::Reset(bool full) {
  path_.clear();
  current_ = 0;
  root_ = 0;
  remote_ = false;
  host_.clear();
  enumState_ = 0;
  enumIndex_ = 0;
  disposition_ = 0;
  if (full) {
    lastMethod_.clear();
    lastApi_.clear();
    lastApiResult_ = 0;
  }
  access_ = kKeyAllAccess | kKeyWow64_64Key;
  createOptions_ = 0;
}

unsigned Registry::Open(const char* host, RegKey root, const char* path, bool create) {
  lastMethod_ = "Open";
  if (IsOpen()) return kAlreadyOpen;
  if (root == 0) root = kHkeyLocalMachine;
  RegKey opened = 0;
  if (host != nullptr) {
    // A remote connection is accepted for these two roots only; a local open also takes the
    // classes and current user roots.
    if (root != kHkeyLocalMachine && root != kHkeyUsers) return kBadArgument;
    host_.assign(host, strnlen(host, kHostSize - 1));
    lastApi_ = "RegConnectRegistry";
    lastApiResult_ = api_.ConnectRegistry(host_.c_str(), root, &opened);
    if (lastApiResult_ != kErrorSuccess) {
      host_.clear();
      return kApiFailed;
    }
    remote_ = true;
  } else {
    if (root != kHkeyClassesRoot && root != kHkeyCurrentUser && root != kHkeyLocalMachine &&
        root != kHkeyUsers)
      return kBadArgument;
    lastApi_ = "RegOpenKeyEx";
    lastApiResult_ = api_.OpenKeyEx(root, nullptr, access_, &opened);
    if (lastApiResult_ != kErrorSuccess) return kApiFailed;
  }
  // Equal handles mean that there is just one to close; Position and Close both test for this
  // before they close the current key.
  root_ = current_ = opened;
  path_.clear();
  if (path != nullptr) {
    // If this fails, the root stays open with an empty path: the caller can try Position again,
    // but another Open gives kAlreadyOpen until Close.
    const unsigned rc = Position(path, create);
    // Position has put its own name there, and the caller called Open.
    lastMethod_ = "Open";
    return rc;
  }
  return kDone;
}

// The leading backslash makes the result absolute for Position: "A\B\C" gives "\A\B", while "A" or
// an empty path gives "\", the root itself.
std::string Registry::ParentPath() const {
  const size_t slash = path_.rfind('\\');
  return "\\" + (slash == std::string::npos ? std::string() : path_.substr(0, slash));
}

unsigned Registry::Position(const char* path, bool create) {
  lastMethod_ = "Position";
  if (!IsOpen()) return kNotOpen;
  if (path == nullptr || *path == '\0') return kBadArgument;
  std::string target = path;
  if (target == "..") target = ParentPath();
  RegKey from;
  std::string subKey, newPath;
  // A leading backslash starts from the root, anything else from the current key. At "A\B", the
  // path "C" leads to "A\B\C" and "\C" leads to "C".
  if (target[0] == '\\') {
    from = root_;
    subKey = newPath = target.substr(1);
  } else {
    from = current_;
    subKey = target;
    newPath = path_.empty() ? target : path_ + "\\" + target;
  }
  // A path the buffer cannot hold is refused, never cut: a cut path would
  // name another key.
  if (newPath.size() >= kPathSize) return kBadArgument;
  RegKey opened = 0;
  if (create) {
    lastApi_ = "RegCreateKeyEx";
    lastApiResult_ =
        api_.CreateKeyEx(from, subKey.c_str(), createOptions_, access_, &opened, &disposition_);
  } else {
    lastApi_ = "RegOpenKeyEx";
    lastApiResult_ = api_.OpenKeyEx(from, subKey.c_str(), access_, &opened);
  }
  // On failure the current key, its path and a running enumeration are left untouched.
  if (lastApiResult_ != kErrorSuccess) return kApiFailed;
  // The old key may be closed only now, because a relative path was opened through it. The root
  // handle is kept, since later absolute paths start from it.
  if (current_ != root_) api_.CloseKey(current_);
  current_ = opened;
  path_ = newPath;
  // An enumeration index belongs to one key, so the next EnumVals starts at the first value of the
  // new key.
  enumState_ = 0;
  enumIndex_ = 0;
  return kDone;
}

// Each call returns the next value of the current key. The sizes are in and out parameters that
// RegEnumValue overwrites with the lengths found, so a caller must restore the full buffer sizes
// before each call.
unsigned Registry::EnumVals(char* name, unsigned long* nameSize, unsigned char* data,
                            unsigned long* dataSize, unsigned long* type, unsigned long* index) {
  lastMethod_ = "EnumVals";
  if (!IsOpen()) return kNotOpen;
  if (enumState_ == 0) {
    enumIndex_ = 0;
    enumState_ = 1;
  } else if (enumState_ != 1) {
    return kBadState;
  }
  if (name == nullptr || nameSize == nullptr || *nameSize == 0) return kNoNameSize;
  std::memset(name, 0, *nameSize);
  if (data != nullptr) {
    if (dataSize == nullptr || *dataSize == 0) return kNoDataSize;
    std::memset(data, 0, *dataSize);
  }
  if (index != nullptr) *index = enumIndex_;
  lastApi_ = "RegEnumValue";
  lastApiResult_ = api_.EnumValue(current_, enumIndex_, name, nameSize, type, data, dataSize);
  // The index moves on whatever the result, so a value that is too big for the buffer is passed
  // over by the next call, not tried again.
  ++enumIndex_;
  switch (lastApiResult_) {
    case kErrorSuccess:
      return kDone;
    case kErrorMoreData:
      if (trace_ != nullptr)
        trace_->Line(0,
                     "There is more data from registry entry but the buffer isn't big enough. "
                     "dwEnumIndex = " +
                         std::to_string(enumIndex_));
      return kTooSmall;
    case kErrorNoMoreItems:
      // The end rewinds the enumeration: a further call after kNoMoreValues begins again at the
      // first value.
      enumState_ = 0;
      enumIndex_ = 0;
      return kNoMoreValues;
    default:
      return kApiFailed;
  }
}

unsigned Registry::QueryKey(char* path, unsigned long* pathLength, RegKeyInfo* info) {
  lastMethod_ = "QueryKey";
  if (!IsOpen()) return kNotOpen;
  if (path != nullptr) {
    if (pathLength == nullptr || *pathLength == 0) return kNoPathLength;
    // Position keeps the path shorter than kPathSize, so with a buffer of at least that size the
    // copy is never cut.
    if (*pathLength < kPathSize) return kTooSmall;
    CopyOut(path_, path, *pathLength);
    *pathLength = static_cast<unsigned long>(path_.size());
  }
  RegKeyInfo scratch;
  lastApi_ = "RegQueryInfoKey";
  // The API gets a structure to fill in either case, so a caller who wants only the path may pass
  // null for the info.
  lastApiResult_ = api_.QueryInfoKey(current_, info != nullptr ? info : &scratch);
  if (lastApiResult_ == kErrorSuccess) return kDone;
  return lastApiResult_ == kErrorMoreData ? kTooSmall : kApiFailed;
}

unsigned Registry::GetInfo(bool* open, char* lastMethod, size_t lastMethodSize, char* path,
                           size_t pathSize, char* lastApi, size_t lastApiSize, long* lastApiResult,
                           char* host, size_t hostSize) const {
  unsigned rc = kDone;
  // A null buffer means the text is not wanted. One that is too small gets what fits and turns the
  // result into kTooSmall, but the remaining items are still filled.
  auto fill = [&rc](const std::string& text, char* buffer, size_t size) {
    if (buffer == nullptr) return;
    if (size == 0 || !CopyOut(text, buffer, size)) rc = kTooSmall;
  };
  if (open != nullptr) *open = IsOpen();
  fill(lastMethod_, lastMethod, lastMethodSize);
  fill(path_, path, pathSize);
  fill(lastApi_, lastApi, lastApiSize);
  if (lastApiResult != nullptr) *lastApiResult = lastApiResult_;
  fill(host_, host, hostSize);
  return rc;
}

unsigned Registry::Close() {
  lastMethod_ = "Close";
  if (!IsOpen()) return kNotOpenClose;
  lastApi_ = "RegCloseKey";
  lastApiResult_ = api_.CloseKey(current_);
  if (root_ != current_) lastApiResult_ = api_.CloseKey(root_);
  const long result = lastApiResult_;
  // The handles are forgotten even when closing failed, so the object can be opened again and the
  // destructor does not close them twice.
  Reset(false);
  return result == kErrorSuccess ? kDone : kApiFailed;
}

}  // namespace qvn::win
