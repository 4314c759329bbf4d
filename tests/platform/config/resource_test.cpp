// The key=value file reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jfo_resource.h"
#include "scratch_dir.h"

namespace {

using JFO::ResourceBundle;
using JFO::ResourceBundleException;
using JFO::String;

// Each test gets its own scratch directory.
class ResourceBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body; with an empty dir_, write() would aim at "/file"
    // in the root directory.
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }
  String write(const String& text) {
    const String path = dir_ + "/file";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Each call replaces the text of the call before.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  qvn::testing::ScratchDir scratch_{"jfo-bundle"};
  String dir_;
};

TEST_F(ResourceBundleTest, ReadsKeysInFileOrder) {
  const String path = write(
      "#\n# comment\n   # indented comment\n\nSAPHOST=host1\n  export SAPUSER = \"USER1\" \r\n"
      "EMPTY=\nA=a=b\nSAPHOST=host2\n\t\nlast=no line end");
  ResourceBundle bundle(path, '#');
  const JFO::Array<String> keys = bundle.getKeys();
  // Six lines hold an assignment, but SAPHOST comes twice, so five keys remain; the comment, empty
  // and tab-only lines add none.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], "SAPHOST");
  EXPECT_EQ(keys[1], "export SAPUSER");
  EXPECT_EQ(keys[2], "EMPTY");
  EXPECT_EQ(keys[3], "A");
  EXPECT_EQ(keys[4], "last");
  // A key given twice keeps its first place and its last value.
  EXPECT_EQ(*bundle.getValue("SAPHOST"), "host2");
  // Keys are trimmed, values kept exactly (but for the CR of a CRLF end).
  EXPECT_EQ(*bundle.getValue("export SAPUSER"), " \"USER1\" ");
  EXPECT_EQ(*bundle.getValue("EMPTY"), "");
  // Only the first equals sign splits the line.
  EXPECT_EQ(*bundle.getValue("A"), "a=b");
  EXPECT_EQ(*bundle.getValue("last"), "no line end");
  // A missing key gives a null pointer, unlike EMPTY, which gives a pointer to an empty string.
  EXPECT_EQ(bundle.getValue("missing"), nullptr);
}

TEST_F(ResourceBundleTest, OtherCommentCharacter) {
  // With ';' chosen, '#' is an ordinary character and becomes part of the key.
  ResourceBundle bundle(write("; note\n#K=v\n"), ';');
  ASSERT_EQ(bundle.getKeys().size(), 1u);
  EXPECT_EQ(*bundle.getValue("#K"), "v");
}

TEST_F(ResourceBundleTest, FailuresNameTheFileAndLine) {
  struct Case {
    String text;
    String message;  // after the path
  };
  // The NUL case passes its length, 6, because a String built from the bare literal would end at
  // the NUL and hold just "A=x".
  for (const Case& c : {Case{"A=1\nno equals sign\n", ", line 2: no \"=\" after the key"},
                        Case{"  = value\n", ", line 1: a value without a key"},
                        Case{String("A=x\0y\n", 6), ", line 1: a NUL byte"}}) {
    const String path = write(c.text);
    try {
      ResourceBundle bundle(path, '#');
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const ResourceBundleException& e) {
      EXPECT_EQ(e.getErrorMessage(), path + c.message);
      EXPECT_STREQ(e.what(), e.getErrorMessage().c_str());
    }
  }
  const String missing = dir_ + "/missing";
  try {
    ResourceBundle bundle(missing, '#');
    ADD_FAILURE() << "no exception for a missing file";
  } catch (const ResourceBundleException& e) {
    EXPECT_EQ(e.getErrorMessage(), "cannot open " + missing + ": No such file or directory");
  }
  try {
    // A path that exists but is a directory gets its own message, not the system's error text.
    ResourceBundle bundle(dir_, '#');
    ADD_FAILURE() << "no exception for a directory";
  } catch (const ResourceBundleException& e) {
    EXPECT_EQ(
        e.getErrorMessage(),
        "cannot open " + dir_ + ": not a regular file (a FIFO, device or directory is refused)");
  }
}

}  // namespace
