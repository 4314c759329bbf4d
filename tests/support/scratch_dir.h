// A scratch directory per test: made fresh under the temporary directory
// ($TMPDIR, else /tmp), open to the test's user only, and removed with all it
// holds when the object goes, on a failed assertion too. Tests put their
// files here rather than under fixed or process-numbered names in /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace qvn::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "qvn-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }

  // For a death test in the "threadsafe" style, whose child runs the test
  // again from its start: the parent makes the directory and names it in the
  // environment variable `var`; the child finds it there and uses the same
  // directory, leaving its removal to the parent.
  static ScratchDir SharedWithDeathTestChild(const char* var, const std::string& prefix) {
    if (const char* inherited = std::getenv(var); inherited != nullptr && *inherited != '\0') {
      ScratchDir borrowed(Borrowed{}, inherited);
      ::unsetenv(var);
      return borrowed;
    }
    ScratchDir made(prefix);
    ::setenv(var, made.path_.c_str(), 1);
    made.exported_ = var;
    return made;
  }

  ScratchDir(ScratchDir&& other) noexcept
      : path_(std::move(other.path_)), owned_(other.owned_), exported_(other.exported_) {
    other.path_.clear();
    other.exported_ = nullptr;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;

  ~ScratchDir() {
    if (exported_ != nullptr) ::unsetenv(exported_);
    if (!owned_ || path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // "" when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // The settings for a program a test starts (the agent, qvnclient, the
  // utilities), so that it writes nothing outside this directory, on a
  // failed or killed run too: its home, temporary and runtime directories
  // (made here, open to the user only) and the client port's token file.
  // Without them an agent with its client port open puts its token into
  // the user's ~/.qvn.
  std::map<std::string, std::string> programEnvironment() const {
    std::map<std::string, std::string> env;
    for (const auto& [name, sub] : {std::pair<const char*, const char*>{"HOME", "home"},
                                    {"TMPDIR", "tmp"},
                                    {"XDG_RUNTIME_DIR", "run"}}) {
      std::error_code ignored;
      std::filesystem::create_directory(file(sub), ignored);
      std::filesystem::permissions(file(sub), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ignored);
      env[name] = file(sub);
    }
    env["QVN_FW_TOKENFILE"] = tokenFile();
    return env;
  }
  // Where the client port's token of a program started with
  // programEnvironment() lies; a client run by the test reads it there.
  std::string tokenFile() const { return file("client.token"); }

 private:
  struct Borrowed {};
  ScratchDir(Borrowed, std::string path) : path_(std::move(path)), owned_(false) {}

  std::string path_;
  bool owned_ = true;
  const char* exported_ = nullptr;
};

}  // namespace qvn::testing
