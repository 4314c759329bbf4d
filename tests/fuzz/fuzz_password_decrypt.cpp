// The decryption of an encrypted password, and the key file it reads. The
// first byte picks which: 0 decrypts the rest with a fixed key; 1 takes the
// rest as the key file's text and decrypts a text encrypted with the fixed key.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "zep.h"

namespace {

const char kFixedKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
// "Secret-Pw-42" encrypted with kFixedKey.
const char kEncrypted[] =
    "{AES256:keyfile:a}Zml4ZWQtaXYtMTIzYXsMz8DJB95WjvLS1PmORqJ4eQazC72R2+nR7Q==";

std::string KeyDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/qvnfuzz-keys-" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  ::setenv("KEYFILE_DIR", dir.c_str(), 1);
  return dir;
}

void WriteKey(const std::string& dir, std::string_view text) {
  const std::string path = dir + "/default.key";
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  (void)written;  // a short key file is one more input
  ::close(fd);
}

void Decrypt(std::string_view text) {
  char* out = nullptr;
  int len = 0;
  ZEP_Decrypt(text.data(), static_cast<int>(text.size()), &out, &len);
  ZEP_Free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = KeyDir();
  if (size == 0) return 0;
  const std::string_view rest = qvn::fuzz::Bytes(data + 1, size - 1);
  if (data[0] == 1) {
    WriteKey(dir, rest);
    Decrypt(kEncrypted);
  } else {
    WriteKey(dir, kFixedKey);
    Decrypt(rest);
  }
  return 0;
}
