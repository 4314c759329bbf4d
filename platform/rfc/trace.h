// Trace files of the library, written when a connect string says TRACE=1:
//   rfc<pid>_<handle>.trc  one per connection (open, calls, close)
//   dev_rfc                failed opens and errors without a connection
// in the directory named by RFC_TRACE_DIR (default: the current directory).
// Lines never hold a password: callers hand only masked connect strings.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace qvn::rfc {

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  bool open(const std::string& fileName);  // appends
  bool isOpen() const { return f_ != nullptr; }
  void line(const std::string& text);
  void close();

 private:
  std::mutex m_;
  FILE* f_ = nullptr;
};

std::string traceDir();
std::string connectionTraceName(unsigned handle);  // full path
std::string devTraceName();                         // full path
// Appends one line to dev_rfc.
void devTrace(const std::string& text);

}  // namespace qvn::rfc
