// Trace files of the library, written when a connect string says TRACE=1:
//   rfc<pid>_<handle>.trc  one per connection (open, calls, close)
//   dev_rfc                failed opens and errors without a connection
// in the directory named by RFC_TRACE_DIR (default: the current directory).
// Lines never hold a password: callers hand only masked connect strings.
//
// They are bounded as the agent's own trace and log files are, by the same
// settings: each file rotates at QVN_FW_FILE_MAXSIZE into <file>.1 ..
// <file>.N (N = QVN_FW_FILE_GENERATIONS), and of the connection files of a
// process those of the connections still open and of the last N closed ones
// are kept; older ones are removed when the next connection closes. A
// QVN_FW_FILE_MAXSIZE of 0 bounds neither. Files are created with mode 0640
// and never written through a symbolic link.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace qvn::fw {
class LineTarget;
}

namespace qvn::rfc {

class TraceFile {
 public:
  TraceFile();
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  bool open(const std::string& fileName);  // appends
  bool isOpen() const;
  void line(const std::string& text);
  // Ends the file; it then counts among the closed connections' files.
  void close();

 private:
  mutable std::mutex m_;
  std::unique_ptr<qvn::fw::LineTarget> file_;
  std::string name_;
};

std::string traceDir();
std::string connectionTraceName(unsigned handle);  // full path
std::string devTraceName();                        // full path
// Appends one line to dev_rfc.
void devTrace(const std::string& text);

}  // namespace qvn::rfc
