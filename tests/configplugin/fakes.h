// Fakes of the plug-in's platform seams for the native tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvnproc.h"
#include "seams.h"
#include "settings.h"

namespace qvn::conf::testing {

// Keys by path, values by name; records every call.
class FakeRegistry : public RegistrySeam {
 public:
  std::map<std::string, std::map<std::string, std::string>> keys;
  std::vector<std::string> calls;  // "query NAME", "set NAME", "delete NAME"

  bool queryValue(const std::string& path, const std::string& name, std::size_t maxBytes,
                  std::string& data) override {
    calls.push_back("query " + name);
    auto k = keys.find(path);
    if (k == keys.end()) return false;
    auto v = k->second.find(name);
    if (v == k->second.end() || v->second.size() > maxBytes) return false;
    data = v->second;
    return true;
  }
  void setStringValue(const std::string& path, const std::string& name,
                      const std::string& text) override {
    calls.push_back("set " + name);
    keys[path][name] = text + std::string(1, '\0');
  }
  void deleteValue(const std::string& path, const std::string& name) override {
    calls.push_back("delete " + name);
    auto k = keys.find(path);
    if (k != keys.end()) k->second.erase(name);
  }
  // The text of a value as a reader sees it (up to its NUL); "<none>" when absent.
  std::string text(const std::string& path, const std::string& name) const {
    auto k = keys.find(path);
    if (k == keys.end()) return "<none>";
    auto v = k->second.find(name);
    if (v == k->second.end()) return "<none>";
    return v->second.substr(0, v->second.find('\0'));
  }
};

// "Encrypts" by wrapping in the tag and brackets; decrypts by unwrapping one
// layer; an untagged text comes back unchanged. Failures on request.
class FakePasswords : public PasswordService {
 public:
  int decryptFailure = 0;
  int encryptFailure = 0;
  int decryptCalls = 0;
  int encryptCalls = 0;
  static std::string wrap(const std::string& t) {
    return std::string(kPasswordTag) + "[" + t + "]";
  }
  int decrypt(const std::string& text, std::string& out) override {
    ++decryptCalls;
    if (decryptFailure) return decryptFailure;
    std::string tag = kPasswordTag;
    if (text.rfind(tag + "[", 0) == 0 && text.back() == ']') {
      out = text.substr(tag.size() + 1, text.size() - tag.size() - 2);
    } else {
      out = text;
    }
    return 0;
  }
  int encrypt(const std::string& text, std::string& out) override {
    ++encryptCalls;
    if (encryptFailure) return encryptFailure;
    out = wrap(text);
    return 0;
  }
};

class FakeMessages : public MessageBoxSeam {
 public:
  std::vector<std::string> shown;
  void showError(const std::string& text) override { shown.push_back(text); }
};

// Hands the record to `edit`; ends with OK unless `ok` is false.
class FakeDialog : public DialogRunner {
 public:
  bool ok = true;
  int runs = 0;
  InstanceSettings seen;
  std::function<void(InstanceSettings&)> edit;
  bool runModal(InstanceSettings& s) override {
    ++runs;
    seen = s;
    if (!ok) return false;
    if (edit) edit(s);
    return true;
  }
};

class FakeHost : public HostSeam {
 public:
  std::string name = "winhost01";
  std::string directory;
  std::string hostName() override { return name; }
  std::string currentDirectory() override { return directory; }
};

}  // namespace qvn::conf::testing
