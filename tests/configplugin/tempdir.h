#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "scratch_dir.h"

namespace qvn::conf::testing {

// A fresh directory, removed with everything in it at the end of the test
// (the tests' scratch directory, with the plug-in tests' file helpers).
class TempDir {
 public:
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  qvn::testing::ScratchDir scratch_{"qvnconf"};

 public:
  const std::string path = scratch_.path();
};

}  // namespace qvn::conf::testing
