/*
 * Checks the OSV1 calls for environment variables, start-up and locks. The environment tests store
 * values with setenv or OSV1_PutEnv and read them back through OSV1_GetEnv, getenv or a child
 * shell. Those variables stay set in the process after a test ends, so each test uses names of its
 * own, and a new test must do the same.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osv1.h"

namespace {

TEST(Env, GetEnvGivesValueEmptyOrDefault) {
  ::setenv("QVN_T_SET", "value with blanks ", 1);
  ::setenv("QVN_T_EMPTY", "", 1);
  ::unsetenv("QVN_T_UNSET");
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_SET"), "value with blanks ");  // whole: callers cut
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_EMPTY", "dflt"), "");          // set but empty counts as set
  EXPECT_EQ(OSV1_GetEnv("QVN_T_UNSET"), nullptr);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_UNSET", "dflt"), "dflt");
  EXPECT_EQ(OSV1_GetEnv(nullptr), nullptr);
  // An empty name gets the default, just as an unset variable does.
  EXPECT_STREQ(OSV1_GetEnv("", "d"), "d");
}

TEST(Env, LastPutWinsAndReplacesInheritedValue) {
  ::setenv("QVN_T_TWICE", "inherited", 1);
  EXPECT_EQ(OSV1_PutEnv("QVN_T_TWICE=instance"), OSV1_OK);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_TWICE"), "instance");
  EXPECT_EQ(OSV1_PutEnv("QVN_T_TWICE=top level"), OSV1_OK);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_TWICE"), "top level");
  EXPECT_STREQ(std::getenv("QVN_T_TWICE"), "top level");  // the real environment
}

TEST(Env, ChildProcessSeesThePutValue) {
  ASSERT_EQ(OSV1_PutEnv("QVN_T_CHILD=from parent"), OSV1_OK);
  // The double quotes keep the blank in the value, and printf '%s' adds no newline, so the output
  // can be compared exactly.
  FILE* p = ::popen("printf '%s' \"$QVN_T_CHILD\"", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "from parent");
}

TEST(Env, PutKeepsItsOwnCopyAndEarlierValuesStayReadable) {
  char text[32];
  std::snprintf(text, sizeof text, "QVN_T_COPY=first");
  ASSERT_EQ(OSV1_PutEnv(text), OSV1_OK);
  // This overwrites the name as well as the value, so the read below succeeds only if the text was
  // copied.
  std::memset(text, 'Z', sizeof text - 1);  // the caller reuses its buffer
  const char* first = OSV1_GetEnv("QVN_T_COPY");
  ASSERT_STREQ(first, "first");
  ASSERT_EQ(OSV1_PutEnv("QVN_T_COPY=second"), OSV1_OK);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_COPY"), "second");
  EXPECT_STREQ(first, "first");  // a pointer handed out earlier is still valid
}

TEST(Env, PutRefusesMalformedTextAndAcceptsEmptyValue) {
  EXPECT_EQ(OSV1_PutEnv(nullptr), OSV1_E_ARG);
  EXPECT_EQ(OSV1_PutEnv("NO_EQUALS_SIGN"), OSV1_E_ARG);
  EXPECT_EQ(OSV1_PutEnv("=value"), OSV1_E_ARG);
  EXPECT_EQ(OSV1_PutEnv("QVN_T_EMPTYPUT="), OSV1_OK);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_EMPTYPUT", "dflt"), "");
  // The first equals sign ends the name: QVN_T_EQ gets the value a=b.
  EXPECT_EQ(OSV1_PutEnv("QVN_T_EQ=a=b"), OSV1_OK);
  EXPECT_STREQ(OSV1_GetEnv("QVN_T_EQ"), "a=b");
}

TEST(Env, MainRecordsComponentAndLeavesArguments) {
  char prog[] = "qvnagent";
  char* argv[] = {prog, nullptr};
  int argc = 1;
  EXPECT_EQ(OSV1_Main(&argc, argv, "qvnmain"), OSV1_OK);
  EXPECT_EQ(argc, 1);
  // Compares pointers, not text: the entry itself must be untouched.
  EXPECT_EQ(argv[0], prog);
  EXPECT_STREQ(qvn::fw::ComponentName(), "qvnmain");
}

TEST(Locks, RecursiveForTheHolderAndCheckedRelease) {
  OSV1_LOCK lock = nullptr;
  ASSERT_EQ(OSV1_CreateLock(&lock), OSV1_OK);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(OSV1_ReleaseLock(lock), OSV1_E_ARG);  // not held
  EXPECT_EQ(OSV1_GetLock(lock), OSV1_OK);
  // A lock that is not recursive would hang here. The holds go 1, 2, 1, 0, and the third release
  // is refused.
  EXPECT_EQ(OSV1_GetLock(lock), OSV1_OK);
  EXPECT_EQ(OSV1_ReleaseLock(lock), OSV1_OK);
  EXPECT_EQ(OSV1_ReleaseLock(lock), OSV1_OK);
  EXPECT_EQ(OSV1_ReleaseLock(lock), OSV1_E_ARG);  // one release too many
  EXPECT_EQ(OSV1_DestroyLock(&lock), OSV1_OK);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(OSV1_GetLock(nullptr), OSV1_E_ARG);
  EXPECT_EQ(OSV1_CreateLock(nullptr), OSV1_E_ARG);
}

}  // namespace
