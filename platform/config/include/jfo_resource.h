// The framework's reader of key=value files.
//
// Lines end with "\n" ("\r\n" is accepted). A line that is empty, blank, or
// whose first non-blank character is the comment character is skipped. Every
// other line must hold "=": the key is the text before the first "=" with
// blanks and tabs around it removed (it may not be empty), the value the whole
// text after it, kept exactly. A key given twice keeps its first place and
// takes its last value. Keys are listed in the order of the file.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include "jfo_config.h"

namespace JFO {

class ResourceBundleException : public std::exception {
 public:
  explicit ResourceBundleException(String message) : message_(std::move(message)) {}
  const String& getErrorMessage() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  String message_;
};

class ResourceBundle {
 public:
  // Reads the whole file. Throws ResourceBundleException when the file cannot
  // be read, is not a regular file (a FIFO, device or directory), or a line
  // is malformed (the message names the file and the line).
  ResourceBundle(const String& path, char commentChar);

  Array<String> getKeys() const;
  // The value of `key`, or null when the file has no such key.
  const String* getValue(const String& key) const;

 private:
  detail::Entries entries_;
};

}  // namespace JFO
