/*
 * Tests the encryption of passwords with a key file: round trips, altered and malformed text, key
 * problems, bad arguments, file modes, and that secrets stay out of trace and log. The fixture
 * points KEYFILE_DIR at a temporary directory and creates the default key there; encryption and
 * decryption find the key through that variable, so tests change the variable or the file to
 * provoke key errors. Encrypt and Decrypt copy the C interface's buffers into a Result and free
 * them. B64 and Unb64 let a test take an encrypted text apart, change its bytes and put it
 * together again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "plosk_log.h"
#include "trc1.h"
#include "zep.h"
#include "test_util.h"

namespace {

using qvn::fwtest::TempDir;
using qvn::fwtest::WriteFile;

// `outNull` is kept apart from `text` because an empty text can mean either no output or a
// decrypted empty password.
struct Result {
  int rc;
  std::string text;
  bool outNull;
};

Result Decrypt(const std::string& in) {
  // Starts as a pointer that is not null, so that outNull shows the call itself has set it to null
  // on a failure.
  char* out = reinterpret_cast<char*>(1);
  int outlen = -1;
  const int rc = ZEP_Decrypt(in.data(), static_cast<int>(in.size()), &out, &outlen);
  // Copied by length, since the plain text may contain zero bytes.
  Result r{rc, out != nullptr ? std::string(out, static_cast<std::size_t>(outlen)) : "",
           out == nullptr};
  if (out != nullptr) {
    // The buffer carries a terminator just past the reported length, so callers may also use it as
    // a C string.
    EXPECT_EQ(out[outlen], '\0');
  }
  ZEP_Free(out);
  return r;
}

Result Encrypt(const std::string& in, const char* alg = "AES256", const char* label = "default") {
  char* out = nullptr;
  int outlen = -1;
  const int rc = ZEP_Encrypt(in.data(), static_cast<int>(in.size()), &out, &outlen, alg, label);
  Result r{rc, out != nullptr ? std::string(out, static_cast<std::size_t>(outlen)) : "",
           out == nullptr};
  ZEP_Free(out);
  return r;
}

// Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminator. 43
// bytes give 4 * 15 + 1 = 61 characters of room, cut to 60 afterwards.
std::string B64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// For well-formed text only. EVP_DecodeBlock counts padding as data bytes, so they are taken off
// here: 60 characters ending in "==" decode to 45 bytes, of which 43 are real.
std::string Unb64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  std::size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

class CryptoTest : public ::testing::Test {
 protected:
  // The variable has to be set first, because ZepCreateKey is given only the label. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    keydir_ = dir_.file("keys");
    ::setenv("KEYFILE_DIR", keydir_.c_str(), 1);
    std::string error;
    ASSERT_EQ(qvn::fw::ZepCreateKey("default", false, nullptr, &error), ZEP_OK) << error;
  }
  void TearDown() override { ::unsetenv("KEYFILE_DIR"); }
  std::string KeyFile() const { return keydir_ + "/default.key"; }

  TempDir dir_;
  std::string keydir_;
};

TEST_F(CryptoTest, RoundTrip) {
  // The last value needs its explicit length, or it would end at the zero byte.
  for (const std::string& plain :
       {std::string("secret"), std::string(""), std::string("p@ss w0rd(with)"),
        std::string(255, 'q'), std::string("pässwörd"), std::string("a\0b", 3)}) {
    const auto enc = Encrypt(plain);
    ASSERT_EQ(enc.rc, ZEP_OK);
    EXPECT_EQ(enc.text.rfind(ZEP_TAG, 0), 0u) << enc.text;
    // Looking for an empty string succeeds at position 0, so for the empty password a character
    // that Base64 cannot contain is looked for instead.
    EXPECT_EQ(enc.text.find(plain.empty() ? "\x01" : plain), std::string::npos);
    const auto dec = Decrypt(enc.text);
    EXPECT_EQ(dec.rc, ZEP_OK);
    EXPECT_EQ(dec.text, plain);
  }
}

TEST_F(CryptoTest, EveryEncryptionUsesAFreshIv) {
  const auto a = Encrypt("secret");
  const auto b = Encrypt("secret");
  ASSERT_EQ(a.rc, ZEP_OK);
  // Key and plain text are the same in both calls, so only something new in each call can make the
  // results differ.
  EXPECT_NE(a.text, b.text);
}

TEST_F(CryptoTest, DefaultArgumentsAndBlanksAroundTheText) {
  char* out = nullptr;
  int outlen = 0;
  // Null for the algorithm and the label stands for the defaults.
  ASSERT_EQ(ZEP_Encrypt("pw", 2, &out, &outlen, nullptr, nullptr), ZEP_OK);
  const std::string enc(out, static_cast<std::size_t>(outlen));
  ZEP_Free(out);
  // A password file's line end stays part of the text; leading blanks too.
  EXPECT_EQ(Decrypt(enc + "\n").text, "pw");
  EXPECT_EQ(Decrypt(enc + "\r\n").text, "pw");
  EXPECT_EQ(Decrypt("  " + enc).text, "pw");
}

// Text without the exact tag counts as not encrypted and comes back with ZEP_OK, even when it
// looks much like a tagged one. A caller cannot tell from the return code whether anything was
// decrypted.
TEST_F(CryptoTest, UntaggedTextComesBackUnchanged) {
  for (const std::string& plain :
       {std::string("plain"), std::string("x"), std::string(""),
        std::string("{AES256:keyfile:b}abcd"), std::string("FILE(/x)")}) {
    const auto dec = Decrypt(plain);
    EXPECT_EQ(dec.rc, ZEP_OK) << plain;
    EXPECT_EQ(dec.text, plain);
  }
}

TEST_F(CryptoTest, WrongKeyFailsAuthentication) {
  const auto enc = Encrypt("secret");
  ASSERT_EQ(enc.rc, ZEP_OK);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", true), ZEP_OK);  // a new key replaces the old one
  const auto dec = Decrypt(enc.text);
  // A wrong key is reported as an error with no output, not as garbled plain text.
  EXPECT_EQ(dec.rc, ZEP_E_AUTH);
  EXPECT_TRUE(dec.outNull);
}

TEST_F(CryptoTest, TamperedTextFailsAuthentication) {
  const auto enc = Encrypt("secret password");
  ASSERT_EQ(enc.rc, ZEP_OK);
  const std::string tag = ZEP_TAG;
  const std::string raw = Unb64(enc.text.substr(tag.size()));
  // 15 is the length of "secret password"; encryption adds 12 bytes before it and 16 after it. The
  // positions below cover both ends of the first part, two bytes of the middle one and the last
  // byte of all.
  ASSERT_EQ(raw.size(), 12u + 15u + 16u);
  for (std::size_t pos :
       {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{20}, raw.size() - 1}) {
    std::string bad = raw;
    // Flips one bit in the decoded bytes and encodes them again, so the text stays valid Base64
    // and only authentication can refuse it.
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_EQ(Decrypt(tag + B64(bad)).rc, ZEP_E_AUTH) << "byte " << pos;
  }
  std::string shorter = raw;
  // Leaves 42 bytes, still above the 28 that encryption adds, so this is not reported as
  // malformed.
  shorter.erase(13, 1);
  EXPECT_EQ(Decrypt(tag + B64(shorter)).rc, ZEP_E_AUTH);
}

TEST_F(CryptoTest, MalformedTextIsReportedAsSuch) {
  const std::string tag = ZEP_TAG;
  // In turn: nothing after the tag, a length that is no multiple of four, characters outside the
  // alphabet, stray or misplaced padding, 27 bytes where at least 12 + 16 = 28 are needed, a blank
  // inside, and padding alone.
  for (const std::string& bad : {tag, tag + "abc", tag + "!!!!", tag + "QUJD=", tag + "QU=D",
                                 tag + B64(std::string(27, 'x')), tag + "QUJD QUJD",
                                 tag + "====", "junk" + tag + B64(std::string(40, 'x'))}) {
    const auto dec = Decrypt(bad);
    if (bad.rfind("junk", 0) == 0) {
      EXPECT_EQ(dec.rc, ZEP_OK);  // not starting with the tag: not encrypted
      continue;
    }
    EXPECT_EQ(dec.rc, ZEP_E_MALFORMED) << bad;
    EXPECT_TRUE(dec.outNull);
  }
}

// Three kinds of failure are kept apart: no directory named, no key file that can be read, and a
// file that was read but holds no valid key.
TEST_F(CryptoTest, MissingShortOrUnreadableKey) {
  const auto enc = Encrypt("secret");
  ASSERT_EQ(enc.rc, ZEP_OK);

  ::unsetenv("KEYFILE_DIR");
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEYDIR);
  EXPECT_EQ(Encrypt("secret").rc, ZEP_E_NOKEYDIR);
  ::setenv("KEYFILE_DIR", "", 1);
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEYDIR);

  ::setenv("KEYFILE_DIR", dir_.file("no-such-dir").c_str(), 1);
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEY);

  ::setenv("KEYFILE_DIR", keydir_.c_str(), 1);
  // Kept because `enc` can be decrypted with this key only; it is written back at the end.
  const std::string key = qvn::fwtest::ReadFile(KeyFile());
  // 40 hex digits instead of 64.
  WriteFile(KeyFile(), key.substr(0, 40) + "\n");  // short
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_BADKEY);
  // The right length, but "g" is no hex digit.
  WriteFile(KeyFile(), std::string(64, 'g'));  // not hex
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_BADKEY);
  WriteFile(KeyFile(), "");
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_BADKEY);

  ::unlink(KeyFile().c_str());
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEY);
  ::mkdir(KeyFile().c_str(), 0700);  // a directory in place of the file
  EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEY);
  ::rmdir(KeyFile().c_str());

  if (::geteuid() != 0) {  // root reads any file
    WriteFile(KeyFile(), key);
    ::chmod(KeyFile().c_str(), 0);
    EXPECT_EQ(Decrypt(enc.text).rc, ZEP_E_NOKEY);
  }

  // The original key restored, closed to others: works again.
  ::unlink(KeyFile().c_str());
  // The old file is removed first because it may still have mode 0 from the step above, which
  // would keep an ordinary user from writing it.
  WriteFile(KeyFile(), key);
  ::chmod(KeyFile().c_str(), 0600);
  EXPECT_EQ(Decrypt(enc.text).text, "secret");
}

TEST_F(CryptoTest, ErrorCodesAreDistinctAndNonZero) {
  // A set drops equal values, so a size of 8 shows that the eight codes differ. A new code is
  // covered only once it is added here and to the count.
  const std::set<int> codes{ZEP_E_MALFORMED, ZEP_E_NOKEYDIR,  ZEP_E_NOKEY,    ZEP_E_BADKEY,
                            ZEP_E_AUTH,      ZEP_E_ALGORITHM, ZEP_E_KEYLABEL, ZEP_E_ARG};
  EXPECT_EQ(codes.size(), 8u);
  EXPECT_EQ(codes.count(ZEP_OK), 0u);
  for (int c : codes) EXPECT_STRNE(qvn::fw::ZepErrorText(c), qvn::fw::ZepErrorText(ZEP_OK));
}

TEST_F(CryptoTest, BadArgumentsAlgorithmAndLabel) {
  EXPECT_EQ(Encrypt("pw", "DES").rc, ZEP_E_ALGORITHM);
  EXPECT_EQ(Encrypt("pw", "AES256", "other").rc, ZEP_E_KEYLABEL);
  // A label with path parts is refused, so it cannot lead out of the key directory.
  EXPECT_EQ(Encrypt("pw", "AES256", "../default").rc, ZEP_E_KEYLABEL);
  // Both start with values a failed call must replace, so the null and the 0 checked below come
  // from the call.
  char* out = reinterpret_cast<char*>(1);
  int outlen = 7;
  EXPECT_EQ(ZEP_Decrypt(nullptr, 3, &out, &outlen), ZEP_E_ARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outlen, 0);
  EXPECT_EQ(ZEP_Decrypt("abc", -1, &out, &outlen), ZEP_E_ARG);
  EXPECT_EQ(ZEP_Decrypt("abc", 3, nullptr, &outlen), ZEP_E_ARG);
  EXPECT_EQ(ZEP_Encrypt("abc", 3, &out, nullptr, "AES256", "default"), ZEP_E_ARG);
  ZEP_Free(nullptr);
  char notOurs[4] = "abc";
  // The array is on the stack, so passing it on to the C library's free would be undefined
  // behaviour; ZEP_Free has to recognise its own buffers.
  ZEP_Free(notOurs);  // ignored
  EXPECT_STREQ(notOurs, "abc");
}

TEST_F(CryptoTest, KeyFileIsPrivateAndNotReplacedByAccident) {
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keydir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(qvn::fwtest::ReadFile(KeyFile()).size(), 65u);  // 64 hex digits and a line break

  const std::string before = qvn::fwtest::ReadFile(KeyFile());
  std::string error;
  EXPECT_EQ(qvn::fw::ZepCreateKey("default", false, nullptr, &error), ZEP_E_EXISTS);
  EXPECT_NE(error.find("exists"), std::string::npos);
  // The refused call must leave the key as it was, since losing it would make every password
  // encrypted with it unreadable.
  EXPECT_EQ(qvn::fwtest::ReadFile(KeyFile()), before);
  EXPECT_EQ(qvn::fw::ZepCreateKey("default", true), ZEP_OK);
  EXPECT_NE(qvn::fwtest::ReadFile(KeyFile()), before);
  // Checked again because replacing the key must not loosen the file's mode.
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qvn::fw::ZepCreateKey("../x", false), ZEP_E_KEYLABEL);
}

TEST_F(CryptoTest, NothingSecretReachesTraceOrLog) {
  // Switches on every trace bit for all units, so that the check covers the most detailed trace.
  qvn::fw::SetTraceSpec("*=0xffffffff");
  // Remembers the last record so far, so that only what this test adds is searched.
  const auto traceStart = qvn::fw::RecentTrace().empty() ? 0 : qvn::fw::RecentTrace().back().seq;
  const auto logStart = qvn::fw::RecentLog().empty() ? 0 : qvn::fw::RecentLog().back().seq;
  const auto enc = Encrypt("TopSecret42");
  Decrypt(enc.text);
  // Four characters fewer is still valid Base64: 11 + 28 = 39 bytes become 36, enough to get as
  // far as authentication, so the failure path is traced as well.
  Decrypt(enc.text.substr(0, enc.text.size() - 4));
  // Without the line break, so that the key would also be found in the middle of a line.
  const std::string key = qvn::fwtest::ReadFile(KeyFile()).substr(0, 64);
  for (const auto& r : qvn::fw::RecentTrace(traceStart)) {
    EXPECT_EQ(r.text.find("TopSecret42"), std::string::npos);
    EXPECT_EQ(r.text.find(key), std::string::npos);
  }
  for (const auto& e : qvn::fw::RecentLog(logStart)) {
    EXPECT_EQ(e.text.find("TopSecret42"), std::string::npos);
    EXPECT_EQ(e.text.find(key), std::string::npos);
  }
}

}  // namespace
