#include "trace.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace qvn::rfc {

namespace {
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}
}  // namespace

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& fileName) {
  std::lock_guard g(m_);
  if (f_) std::fclose(f_);
  f_ = std::fopen(fileName.c_str(), "a");
  return f_ != nullptr;
}

void TraceFile::line(const std::string& text) {
  std::lock_guard g(m_);
  if (!f_) return;
  std::fprintf(f_, "%s %s\n", stamp().c_str(), text.c_str());
  std::fflush(f_);
}

void TraceFile::close() {
  std::lock_guard g(m_);
  if (f_) std::fclose(f_);
  f_ = nullptr;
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
  std::lock_guard g(m);
  FILE* f = std::fopen(devTraceName().c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s [%d] %s\n", stamp().c_str(), static_cast<int>(::getpid()), text.c_str());
  std::fclose(f);
}

}  // namespace qvn::rfc
