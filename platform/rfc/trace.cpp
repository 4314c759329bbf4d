#include "trace.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <unistd.h>

#include "fwoutput.h"

namespace qvn::rfc {

namespace {
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// A connection that closed leaves its file; of these the newest ones are
// kept, as many as a trace file keeps generations, so that a system whose
// connection comes and goes does not fill the directory with files.
void retire(const std::string& name) {
  std::uint64_t maxSize = 0;
  int generations = 0;
  qvn::fw::FileLimits(&maxSize, &generations);
  static std::mutex m;
  static auto* closed =
      new std::deque<std::string>;  // oldest first; lives to the end of the process
  std::lock_guard g(m);
  if (maxSize == 0) {
    closed->clear();  // unbounded
    return;
  }
  closed->push_back(name);
  while (closed->size() > static_cast<std::size_t>(generations)) {
    const std::string& old = closed->front();
    std::remove(old.c_str());
    for (int k = 1; k <= 9; ++k) std::remove((old + "." + std::to_string(k)).c_str());
    closed->pop_front();
  }
}
}  // namespace

TraceFile::TraceFile() = default;

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& fileName) {
  close();
  std::lock_guard g(m_);
  file_ = std::make_unique<qvn::fw::LineTarget>();
  file_->SetPath(fileName);
  if (!file_->Open()) {
    file_.reset();
    return false;
  }
  name_ = fileName;
  return true;
}

bool TraceFile::isOpen() const {
  std::lock_guard g(m_);
  return file_ != nullptr;
}

void TraceFile::line(const std::string& text) {
  std::lock_guard g(m_);
  if (file_) file_->Write(stamp() + " " + text + "\n");
}

void TraceFile::close() {
  std::string name;
  {
    std::lock_guard g(m_);
    if (!file_) return;
    file_.reset();
    name.swap(name_);
  }
  retire(name);
}

std::string traceDir() {
  const char* d = std::getenv("RFC_TRACE_DIR");
  std::string dir = (d && *d) ? d : ".";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string connectionTraceName(unsigned handle) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rfc%05d_%05u.trc", static_cast<int>(::getpid()), handle);
  return traceDir() + buf;
}

std::string devTraceName() { return traceDir() + "dev_rfc"; }

void devTrace(const std::string& text) {
  static std::mutex m;
  static auto* file = new qvn::fw::LineTarget;  // used until the end of the process
  static auto* path = new std::string;
  std::lock_guard g(m);
  const std::string name = devTraceName();
  if (name != *path) {
    file->SetPath(name);
    *path = name;
  }
  char pid[32];
  std::snprintf(pid, sizeof pid, " [%d] ", static_cast<int>(::getpid()));
  file->Write(stamp() + pid + text + "\n");
}

}  // namespace qvn::rfc
