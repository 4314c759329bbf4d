// Reader of key=value files.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fwfiles.h"
#include "jfo_resource.h"
#include "lines.h"

namespace JFO {
namespace {

String readWholeFile(const String& path) {
  // Only a regular file: a FIFO would hold the reader for ever.
  String why;
  // On failure `why` is expected to hold the text that completes "cannot open".
  const int fd = qvn::fw::OpenInputFile(path, &why);
  if (fd < 0) throw ResourceBundleException("cannot open " + why);
  String text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      const int err = errno;
      ::close(fd);
      throw ResourceBundleException("cannot read " + path + ": " + std::strerror(err));
    }
    // Appended by length, so NUL bytes survive and can be refused later with their line number.
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// A throw anywhere leaves no object behind, so a bundle that exists has been read to its end.
ResourceBundle::ResourceBundle(const String& path, char commentChar) {
  const String text = readWholeFile(path);
  std::size_t lineNo = 0;
  for (const String& line : detail::splitLines(text)) {
    ++lineNo;
    const String where = path + ", line " + std::to_string(lineNo) + ": ";
    if (line.find('\0') != String::npos) throw ResourceBundleException(where + "a NUL byte");
    const String trimmed = detail::trimBlanks(line);
    // The comment character is looked for after trimming, so an indented comment is skipped too,
    // unlike in the configuration stream.
    if (trimmed.empty() || trimmed[0] == commentChar) continue;
    const std::size_t eq = line.find('=');
    if (eq == String::npos) throw ResourceBundleException(where + "no \"=\" after the key");
    const String key = detail::trimBlanks(line.substr(0, eq));
    if (key.empty()) throw ResourceBundleException(where + "a value without a key");
    // Only the key is trimmed: "a = b" stores key "a" with value " b". A repeated key overwrites
    // the earlier value.
    entries_.set(key, line.substr(eq + 1));
  }
}

Array<String> ResourceBundle::getKeys() const { return entries_.keys(); }

const String* ResourceBundle::getValue(const String& key) const { return entries_.find(key); }

}  // namespace JFO
