// Small helpers of the framework-services tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace qvn::fwtest {

// A fresh directory, removed with its contents at the end of the test (the
// tests' scratch directory, its path as a filesystem path).
class TempDir {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  qvn::testing::ScratchDir scratch_{"qvnfwtest"};
  std::filesystem::path path_ = scratch_.path();
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The rest of `line` after its "YYYY-MM-DD HH:MM:SS.mmm " prefix, or nullopt.
inline std::optional<std::string> AfterTime(const std::string& line) {
  static const char form[] = "dddd-dd-dd dd:dd:dd.ddd ";
  const std::size_t n = sizeof form - 1;
  if (line.size() < n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                   : line[i] == form[i];
    if (!ok) return std::nullopt;
  }
  return line.substr(n);
}

// The text of a trace line: after the time, "[<thread>] ", `unit` and
// "(<line>) ". nullopt when the line does not have that form.
inline std::optional<std::string> TraceText(const std::string& line, const std::string& unit,
                                            int* lineNo = nullptr) {
  auto rest = AfterTime(line);
  if (!rest || rest->empty() || (*rest)[0] != '[') return std::nullopt;
  std::size_t i = 1;
  while (i < rest->size() && std::isdigit(static_cast<unsigned char>((*rest)[i]))) ++i;
  if (i == 1 || rest->compare(i, 2, "] ") != 0) return std::nullopt;
  i += 2;
  if (rest->compare(i, unit.size() + 1, unit + "(") != 0) return std::nullopt;
  i += unit.size() + 1;
  const std::size_t digits = i;
  while (i < rest->size() && std::isdigit(static_cast<unsigned char>((*rest)[i]))) ++i;
  if (i == digits || rest->compare(i, 2, ") ") != 0) return std::nullopt;
  if (lineNo != nullptr) *lineNo = std::stoi(rest->substr(digits, i - digits));
  return rest->substr(i + 2);
}

}  // namespace qvn::fwtest
