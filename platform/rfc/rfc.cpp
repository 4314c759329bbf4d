// Connections and calls of our RFC library layer (see saprfc.h, wire.h).
#include "saprfc.h"

#include "connstr.h"
#include "itab.h"
#include "layout.h"
#include "trace.h"
#include "wire.h"

#include <atomic>
#include <cerrno>
#include <errno.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "qvn_socket.h"

using namespace qvn;
using namespace qvn::rfc;
using wire::IoResult;
namespace sock = qvn::sock;

namespace {

// Read as 7200 by RfcGetPatchLevel, but divided by ten for the attributes, where own_rel becomes
// "720".
constexpr int kRelease = 7200;
constexpr int kPatchLevel = 1;
constexpr int kPatchNumber = 0;
constexpr const char* kMaskedPassword = "*********";

// State of one open connection. g_conns and the functions working on it share ownership, so a call
// still running keeps the object alive while another thread removes its handle.
struct Conn {
  // Held across a whole network exchange, so two calls on one handle run one after the other and
  // their frames cannot mix.
  std::mutex m;
  int fd = -1;
  // Set by shut() and not cleared again: a connection that failed once is not revived, and the
  // caller has to open a new one.
  bool broken = false;
  // Set when the partner sends FlagThrowAtClose, in the open answer or in a later call answer;
  // RfcClose then throws after it has cleaned up.
  bool throwAtClose = false;
  RFC_ATTRIBUTES attr{};
  RFC_STATISTIC stat{};
  std::unique_ptr<TraceFile> trace;
  // The answer of the last call; its memory serves the next one.
  wire::Frame reply;

  // Call with m held. The handle stays in g_conns, so later calls still find the connection and
  // fail with a communication error until RfcClose or RfcAbort removes it.
  void shut() {
    sock::closeSocket(fd);
    fd = -1;
    broken = true;
  }
  void traceLine(const std::string& s) {
    if (trace) trace->line(s);
  }
};

// Guards g_conns and g_nextHandle. It is let go before a connection's own mutex is taken, so a
// slow call on one handle does not block lookups of the others.
std::mutex g_mutex;
std::map<RFC_HANDLE, std::shared_ptr<Conn>> g_conns;
RFC_HANDLE g_nextHandle = 1;
// One handler for the whole process. It is atomic because RfcEnvironment may store it while
// another thread is reporting a fatal error.
std::atomic<RFC_ERROR_HANDLER> g_errorHandler{nullptr};

// The last error belongs to the thread that made the failing call, so threads do not overwrite
// each other's; RfcLastError must be called on that same thread.
thread_local RFC_ERROR_INFO t_lastError{};
thread_local bool t_hasError = false;

// Cuts text that is too long and always ends it with a zero byte: "ABCDE" into a char[4] becomes
// "ABC". Bytes behind the terminator keep their old content.
template <size_t N>
void copyText(char (&dst)[N], const std::string& src) {
  size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void setError(const std::string& key, const std::string& status, const std::string& message,
              const std::string& intstat = "") {
  // Cleared first, so that no text of an earlier error remains behind the shorter new ones.
  t_lastError = RFC_ERROR_INFO{};
  copyText(t_lastError.key, key);
  copyText(t_lastError.status, status);
  copyText(t_lastError.message, message);
  copyText(t_lastError.intstat, intstat);
  t_hasError = true;
}

// Seconds allowed for one exchange, read from the environment on every use. "2.5" gives 2.5; an
// empty value, "5s", zero, a negative number or more than a day (86400) gives the default of 30.
double timeoutSeconds() {
  const char* v = std::getenv("QVN_RFC_TIMEOUT");
  if (!v || !*v) return 30.0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // Written as !(d > 0) rather than d <= 0 so that NaN, which strtod accepts, is refused too.
  if (end == v || *end != '\0' || !(d > 0) || d > 86400.0) return 30.0;
  return d;
}

// The most bytes one answer may announce (QVN_RFC_MAX_ANSWER: bytes, or
// with K, M or G for KiB, MiB or GiB; default 2 GiB, far above any real
// table): a partner that announces more is refused before its answer takes
// memory, whatever the machine could hold.
uint64_t maxAnswerBytes() {
  constexpr uint64_t kDefault = uint64_t{2} << 30;
  const char* v = std::getenv("QVN_RFC_MAX_ANSWER");
  // The first character must be a digit because strtoull would skip blanks and accept a minus
  // sign, turning "-1" into a huge limit.
  if (!v || !*v || *v < '0' || *v > '9') return kDefault;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves an older value in place, so it has to
  // be cleared before the call.
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || n == 0) return kDefault;
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  // Steps over the unit letter; whatever follows it makes the value invalid. "512M" gives 512 <<
  // 20 = 536870912, while "10KB" stops at the B and falls back to the default.
  if (shift != 0) ++end;
  // The second test compares before shifting, since the shift itself would silently drop the high
  // bits of too large a number.
  if (*end != '\0' || n > (UINT64_MAX >> shift)) return kDefault;
  return static_cast<uint64_t>(n) << shift;
}

// The answer's memory of a call that did not succeed goes back when the
// call returns, however it fails: a broken connection's handle may be kept
// (and a truncated answer's buffer was as large as the partner announced).
class ReleaseUnlessKept {
 public:
  explicit ReleaseUnlessKept(wire::Buffer& b) : b_(b) {}
  ~ReleaseUnlessKept() {
    if (!kept_) b_.release();
  }
  ReleaseUnlessKept(const ReleaseUnlessKept&) = delete;
  ReleaseUnlessKept& operator=(const ReleaseUnlessKept&) = delete;
  // The call succeeded: the memory serves the next answer.
  void keep() { kept_ = true; }
  // Gives it back now (before the connection's lock is let go).
  void releaseNow() {
    b_.release();
    // Marks the buffer as dealt with, so the destructor does not touch it after the lock is gone,
    // when another call may already be using it.
    kept_ = true;
  }

 private:
  wire::Buffer& b_;
  bool kept_ = false;
};

// Returns a shared owner or null. The connection may be closed by another thread between this call
// and locking its mutex, so callers that need the socket test broken and fd again under the lock.
std::shared_ptr<Conn> lookup(RFC_HANDLE h) {
  std::lock_guard g(g_mutex);
  auto it = g_conns.find(h);
  return it == g_conns.end() ? nullptr : it->second;
}

// Exception names handed out through RfcCallReceive's `exception` argument
// live for the whole process: callers print them after RfcClose.
const char* internName(const std::string& name) {
  static std::mutex m;
  static std::set<std::string> names;
  static const char* const kOverflow = "RFC_EXCEPTION";
  std::lock_guard g(m);
  std::string n = name.substr(0, 64);
  auto it = names.find(n);
  if (it != names.end()) return it->c_str();
  if (names.size() >= 4096) return kOverflow;
  return names.insert(n).first->c_str();
}

// Reports a fatal library error to the registered handler.
void fatalError(const std::string& text) {
  setError("RFC_ERROR_SYSTEM_FAILURE", "fatal", text);
  RFC_ERROR_HANDLER h = g_errorHandler.load();
  if (h) {
    // The handler takes a writable char pointer, so it gets a copy that lives until it returns.
    std::string buf = text;
    h(buf.data());
  }
}

// Text for the traces. Only the value under the key PASSWD is replaced, by a mask of fixed length
// that does not show how long the password is; another key with secret content would need the same
// treatment here.
std::string maskedConnectString(const ConnectParams& p) {
  std::string s;
  for (const auto& [k, v] : p.values) {
    if (!s.empty()) s += ' ';
    s += k + "=\"" + (k == "PASSWD" ? std::string(kMaskedPassword) : v) + "\"";
  }
  return s;
}

std::string programName() {
#ifdef _WIN32
  // The program file's name without directory and ".exe", as on Linux.
  char path[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name(path, n < MAX_PATH ? n : MAX_PATH);
  // Without a directory separator find_last_of returns npos, and npos + 1 wraps to 0, so nothing
  // is erased.
  name.erase(0, name.find_last_of("\\/") + 1);
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
#else
  return ::program_invocation_short_name ? ::program_invocation_short_name : "";
#endif
}

std::string ownHost() {
  // On Windows gethostname works only after the socket library has been started.
  if (!sock::startup()) return "localhost";
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it was
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// An nlen of 0 means the whole string, and a larger one than the text is ignored: "MATNR  " with
// nlen 5 gives "MATNR". The name must be zero-terminated in either case, because strlen runs
// first.
std::string paramName(const char* name, unsigned nlen) {
  if (!name) return "";
  size_t len = std::strlen(name);
  if (nlen && nlen < len) len = nlen;
  return std::string(name, len);
}

// Rows of an internal table as packed wire rows.
void writeTableRows(wire::Writer& w, const RFC_TABLE& t, const StructLayout* s) {
  unsigned rows = t.ithandle ? ItFill(t.ithandle) : 0;
  unsigned leng = t.ithandle ? t.ithandle->leng : t.leng;
  if (s) {
    w.u32(s->packedSize).u32(rows);
    std::string packed;
    // Internal table lines are numbered from 1, hence the inclusive upper bound.
    for (unsigned i = 1; i <= rows; ++i) {
      packed.clear();
      packRow(*s, static_cast<const char*>(ItGetLine(t.ithandle, i)), leng, packed);
      w.raw(packed.data(), packed.size());
    }
  } else {
    w.u32(leng).u32(rows);
    for (unsigned i = 1; i <= rows; ++i) w.raw(ItGetLine(t.ithandle, i), leng);
  }
}

// One table of an answer. rows points into the answer's buffer and is valid only as long as that
// memory is.
struct ReplyTable {
  uint32_t width = 0;
  uint32_t count = 0;
  std::string_view rows;
};

bool readRows(wire::Reader& r, ReplyTable& t) {
  t.width = r.u32();
  t.count = r.u32();
  if (!r.ok()) return false;
  // Rows of no width cannot be told apart: a count without bytes behind it
  // would only make the caller allocate rows that never arrived.
  if (t.width == 0 && t.count != 0) return false;
  // Multiplied in 64 bits, since the product of two 32-bit values from the wire could wrap and
  // pass the size check. A width of 100 and a count of 50000000 make 5000000000 bytes, which 32
  // bits cannot hold.
  uint64_t bytes = static_cast<uint64_t>(t.width) * t.count;
  if (bytes > r.remaining()) return false;
  t.rows = r.raw(static_cast<size_t>(bytes));
  return r.ok();
}

// Answers from this size on leave their rows where they arrived (in the
// answer, which the table then keeps): copying them out again would cost
// as much as a good part of the transfer.
constexpr size_t kKeptAnswerRows = 64 * 1024;

// The rows of an answer into the caller's table, in one block; false when
// memory for them cannot be had (the table is then empty). With `answer`,
// the table takes the answer's memory and keeps the rows in it.
bool fillTable(RFC_TABLE& t, const ReplyTable& rt, wire::Buffer* answer = nullptr) {
  if (!t.ithandle) return true;
  ITAB_H it = t.ithandle;
  // The old rows go even when the answer has none, so a table that comes back empty does not keep
  // the rows that were sent.
  ItFree(it);
  if (rt.count == 0) return true;
  if (answer) {
    keepAnswerRows(it, answer->take(), rt.rows.data(), rt.count, rt.width, findStructure(t.type));
    return true;
  }
  char* dst = appendRowsUninitialised(it, rt.count);
  if (!dst) return false;
  auto s = findStructure(t.type);
  const size_t stride = it->stride();
  // Without a structure the widths may differ: longer rows are cut to the table's row length, and
  // shorter ones are filled with zero bytes up to the stride, which also covers memory that was
  // handed out uninitialised.
  const size_t width = std::min<size_t>(rt.width, it->leng);
  for (uint32_t i = 0; i < rt.count; ++i, dst += stride) {
    const char* src = rt.rows.data() + static_cast<size_t>(i) * rt.width;
    if (s) {
      unpackRow(*s, src, rt.width, dst, it->leng);
    } else {
      std::memcpy(dst, src, width);
      std::memset(dst + width, 0, stride - width);
    }
  }
  return true;
}

// Copies one returned value into the caller's field and never writes beyond p.leng. A parameter
// without address or length is skipped.
void fillImporting(RFC_PARAMETER& p, std::string_view value) {
  if (!p.addr || !p.leng) return;
  char* dst = static_cast<char*>(p.addr);
  if (p.type == TYPC_INT) {
    // An integer is converted from little-endian wire order. If the field or the value has fewer
    // than 4 bytes, the caller's variable stays as it was.
    if (p.leng >= 4 && value.size() >= 4) {
      int v = wire::getLE32(value.data());
      std::memcpy(dst, &v, 4);
    }
    return;
  }
  if (auto s = findStructure(p.type)) {
    unpackRow(*s, value.data(), value.size(), dst, p.leng);
    return;
  }
  // Other values are treated as fixed-length text: "AB" into a field of 5 becomes AB and three
  // blanks, without a terminator, and a longer value is cut.
  size_t n = std::min<size_t>(value.size(), p.leng);
  std::memcpy(dst, value.data(), n);
  std::memset(dst + n, ' ', p.leng - n);
}

// Records an open error in both places a caller may look, the optional ei and the thread's last
// error, and returns the null handle so that failure paths can return its result directly.
RFC_HANDLE openFailure(RFC_ERROR_INFO_EX* ei, int group, const std::string& key,
                       const std::string& message, bool trace) {
  if (ei) {
    ei->group = group;
    copyText(ei->key, key);
    copyText(ei->message, message);
  }
  setError(key, "open failed", message);
  if (trace) devTrace("RfcOpenEx failed: " + key + ": " + message);
  return RFC_HANDLE_NULL;
}

// Maps an error key sent by the partner to the numeric group for ei; unknown and empty keys count
// as system failures.
int keyGroup(const std::string& key) {
  if (key == "RFC_ERROR_LOGON_FAILURE") return RFC_ERROR_GROUP_LOGON_FAILURE;
  if (key == "RFC_ERROR_COMMUNICATION") return RFC_ERROR_GROUP_COMMUNICATION;
  if (key == "RFC_ERROR_PROGRAM") return RFC_ERROR_GROUP_PROGRAM;
  return RFC_ERROR_GROUP_SYSTEM_FAILURE;
}

// One request/answer exchange; on I/O trouble marks the connection broken.
IoResult exchange(int fd, wire::Msg type, const std::string& payload, wire::Frame& reply,
                  wire::Clock::time_point deadline) {
  // One deadline covers sending and receiving, so a slow send leaves less time for the answer.
  // After a failed send no answer is awaited. The socket is not closed here; each caller does that
  // on failure.
  IoResult r = wire::writeFrame(fd, type, payload, deadline);
  if (r != IoResult::Ok) return r;
  return wire::readFrame(fd, reply, deadline, -1, -1, maxAnswerBytes());
}

}  // namespace

extern "C" {

void RfcInit(void) {}

void RfcEnvironment(RFC_ENV* env) {
  // A null env leaves the present handler in place, while an env with a null handler removes it.
  if (env) g_errorHandler.store(env->errorhandler);
}

int RfcGetPatchLevel(int* release, int* patchlevel, int* patchnumber) {
  if (release) *release = kRelease;
  if (patchlevel) *patchlevel = kPatchLevel;
  if (patchnumber) *patchnumber = kPatchNumber;
  return 0;
}

int RfcLastError(RFC_ERROR_INFO* info) {
  if (!info) return 1;
  *info = t_hasError ? t_lastError : RFC_ERROR_INFO{};
  // Returns 0 when this thread has an error and 1 otherwise. A successful call does not clear the
  // error, so the result means something only right after a failure.
  return t_hasError ? 0 : 1;
}

// Opens in up to two steps: in group mode a message server first names the host and port, then the
// partner itself is connected and logged on to. Conn takes over the socket only at the end, so
// each failure after connecting must close fd itself. The function can also throw
// RfcLibraryException when the partner asks for it.
RFC_HANDLE RfcOpenEx(const char* connect_param, RFC_ERROR_INFO_EX* ei) {
  if (ei) *ei = RFC_ERROR_INFO_EX{};
  if (!connect_param)
    return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM", "no connect string",
                       false);
  ConnectParams p;
  std::string err;
  if (!parseConnectString(connect_param, p, err))
    return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM", err, false);
  const bool trace = p.get("TRACE") == "1";
  const std::string type = p.get("TYPE", "3");
  if (type != "3" && type != "A" && type != "B")
    return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                       "connect string: key 'TYPE' has an unsupported value '" + type + "'", trace);
  // An MSHOST alone switches to group mode, even with TYPE 3.
  const bool groupMode = type == "B" || p.has("MSHOST");
  if (trace) devTrace("RfcOpenEx: " + maskedConnectString(p));

  // Covers the message server, the connection and the logon together: if the lookup takes 4 of 30
  // seconds, 26 remain for the rest.
  auto deadline = wire::deadlineIn(timeoutSeconds());
  std::string host, sysnr, route, sysname;
  int port = -1;
  if (groupMode) {
    const std::string mshost = p.get("MSHOST");
    if (mshost.empty())
      return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                         "connect string: key 'MSHOST' missing", trace);
    splitR3Name(p.get("R3NAME"), route, sysname);
    // The default service name is built from the system name, so "ABC" gives "sapmsABC", which
    // must then be resolvable as a service.
    const std::string msserv = p.get("MSSERV", "sapms" + sysname);
    int msport = servicePort(msserv);
    if (msport < 0)
      return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                         "connect string: service '" + msserv + "' of key 'MSSERV' unknown", trace);
    int fd = wire::connectTcp(mshost, msport, deadline, err);
    if (fd < 0)
      return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                         "message server: " + err, trace);
    wire::Writer w;
    w.str(sysname).str(p.get("GROUP")).str(route);
    wire::Frame f;
    IoResult r = exchange(fd, wire::Msg::MsLookup, w.data(), f, deadline);
    // The lookup is a single question and answer, so this socket is closed before the result is
    // judged and the error paths below need not do it.
    sock::closeSocket(fd);
    if (r != IoResult::Ok || f.type != wire::Msg::MsReply)
      return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                         std::string("message server ") + mshost + ":" + std::to_string(msport) +
                             ": " +
                             (r == IoResult::Ok ? "unexpected answer" : wire::ioResultText(r)),
                         trace);
    wire::Reader rd(f.payload);
    uint8_t st = rd.u8();
    std::string key = rd.str(), msg = rd.str();
    host = rd.str();
    port = static_cast<int>(rd.u32());
    sysnr = rd.str();
    // All fields are read first and checked once here; an answer that is too short or has bytes
    // left over is refused before its status, host or port is used.
    if (!rd.atEnd())
      return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                         "message server: malformed answer", trace);
    if (st != wire::StOk) return openFailure(ei, keyGroup(key), key, msg, trace);
  } else {
    const std::string ashost = p.get("ASHOST");
    host = p.get("GWHOST");
    if (host.empty()) host = ashost;
    if (host.empty())
      return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                         "connect string: key 'ASHOST' missing", trace);
    sysnr = p.get("SYSNR", "00");
    char* end = nullptr;
    // Base 10 is given explicitly so that "08" and "09" are not taken for bad octal numbers. An
    // empty text is tested separately below, because strtol leaves end at its terminator and
    // returns 0.
    long nr = std::strtol(sysnr.c_str(), &end, 10);
    if (sysnr.empty() || *end != '\0' || nr < 0 || nr > 99)
      return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                         "connect string: key 'SYSNR' is not a system number", trace);
    const std::string gwserv = p.get("GWSERV");
    // The default port follows from the system number: "07" gives 3307. A GWSERV replaces the
    // port, but SYSNR has to be valid all the same.
    port = gwserv.empty() ? 3300 + static_cast<int>(nr) : servicePort(gwserv);
    if (port < 0)
      return openFailure(ei, RFC_ERROR_GROUP_PROGRAM, "RFC_ERROR_PROGRAM",
                         "connect string: service '" + gwserv + "' of key 'GWSERV' unknown", trace);
  }

  int fd = wire::connectTcp(host, port, deadline, err);
  if (fd < 0)
    return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION", err, trace);

  wire::Writer w;
  // The additions go into a copy, so p still holds just what the caller gave when it is traced and
  // copied into the attributes below.
  ConnectParams sent = p;
  sent.values["ROUTE"] = route;
  sent.values["PROGRAM"] = programName();
  sent.values["OWNHOST"] = ownHost();
  w.u32(static_cast<uint32_t>(sent.values.size()));
  for (const auto& [k, v] : sent.values) w.str(k).str(v);
  wire::Frame f;
  IoResult r = exchange(fd, wire::Msg::Open, w.data(), f, deadline);
  if (r != IoResult::Ok || f.type != wire::Msg::OpenReply) {
    sock::closeSocket(fd);
    return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                       "partner '" + host + ":" + std::to_string(port) + "': " +
                           (r == IoResult::Ok ? "unexpected answer" : wire::ioResultText(r)),
                       trace);
  }
  wire::Reader rd(f.payload);
  uint8_t st = rd.u8();
  std::string key = rd.str(), msg = rd.str();
  uint32_t flags = rd.u32();
  std::map<std::string, std::string> attrs;
  uint32_t n = rd.count(8);
  for (uint32_t i = 0; i < n && rd.ok(); ++i) {
    std::string k = rd.str();
    attrs[k] = rd.str();
  }
  if (!rd.atEnd()) {
    sock::closeSocket(fd);
    return openFailure(ei, RFC_ERROR_GROUP_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                       "malformed answer to open", trace);
  }
  if (st == wire::StLibException) {
    sock::closeSocket(fd);
    // Called for its effect only: ei and the last error must be filled before the exception leaves
    // the function.
    openFailure(ei, RFC_ERROR_GROUP_SYSTEM_FAILURE, key.empty() ? "RFC_ERROR_SYSTEM_FAILURE" : key,
                msg, trace);
    throw RfcLibraryException("RfcOpenEx: " + msg);
  }
  if (st == wire::StFatal) {
    sock::closeSocket(fd);
    // fatalError runs the handler, then openFailure replaces the last error with the "open failed"
    // form that other open errors have.
    fatalError("RfcOpenEx: " + msg);
    return openFailure(ei, RFC_ERROR_GROUP_SYSTEM_FAILURE, "RFC_ERROR_SYSTEM_FAILURE", msg, trace);
  }
  if (st != wire::StOk) {
    sock::closeSocket(fd);
    if (key.empty()) key = "RFC_ERROR_SYSTEM_FAILURE";
    return openFailure(ei, keyGroup(key), key, msg, trace);
  }

  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->throwAtClose = flags & wire::FlagThrowAtClose;
  // Looks the name up with count first, since attrs[k] alone would insert an empty entry for a
  // missing one.
  auto attr = [&](const char* k) { return attrs.count(k) ? attrs[k] : std::string(); };
  RFC_ATTRIBUTES& a = c->attr;
  copyText(a.dest, groupMode ? p.get("GROUP") : p.get("ASHOST"));
  copyText(a.own_host, ownHost());
  copyText(a.partner_host, attr("partner_host"));
  // The partner's own system number wins; the one from the connect string or message server fills
  // in when it sent none.
  copyText(a.systnr, attr("systnr").empty() ? sysnr : attr("systnr"));
  copyText(a.sysid, attr("sysid"));
  copyText(a.client, p.get("CLIENT"));
  copyText(a.user, p.get("USER"));
  copyText(a.language, p.get("LANG"));
  a.trace = trace ? 'X' : ' ';
  copyText(a.own_codepage, "1100");
  copyText(a.partner_codepage,
           attr("partner_codepage").empty() ? "1100" : attr("partner_codepage"));
  a.rfc_role = 'C';
  a.own_type = 'E';
  copyText(a.own_rel, std::to_string(kRelease / 10));
  a.partner_type = '3';
  copyText(a.partner_rel, attr("partner_rel"));
  copyText(a.kernel_rel, attr("kernel_rel"));
  copyText(a.cpic_convid, attr("convid"));
  copyText(a.pcs, "1");
  copyText(a.real_partner_codepage, a.partner_codepage);
  copyText(a.route_string, route);
  copyText(a.logon_group, groupMode ? p.get("GROUP") : "");
  RFC_STATISTIC& s = c->stat;
  s.statistic = 1;
  copyText(s.ip, attr("client_ip"));
  copyText(s.rip, host);
  copyText(s.dest, a.dest);
  copyText(s.rdest, attr("partner_host"));
  copyText(s.progname, programName());
  copyText(s.userid, p.get("USER"));
  copyText(s.rfc_cclient, p.get("CLIENT"));
  copyText(s.conv_id, attr("convid"));
  {
    std::time_t now = std::time(nullptr);
    char buf[32];
    std::tm tmNow{};
    localtime_r(&now, &tmNow);  // several threads may open at once
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmNow);
    copyText(s.start, buf);
  }

  RFC_HANDLE h;
  {
    std::lock_guard g(g_mutex);
    h = g_nextHandle++;
    // Handles start at 1 and skip 0 when the counter wraps, so 0 is never handed out.
    if (g_nextHandle == 0) g_nextHandle = 1;
    g_conns[h] = c;
  }
  if (trace) {
    c->trace = std::make_unique<TraceFile>();
    if (c->trace->open(connectionTraceName(h))) {
      c->traceLine("RfcOpenEx handle " + std::to_string(h) + " to " + host + ":" +
                   std::to_string(port) + ": " + maskedConnectString(p));
      c->traceLine("partner sysid=" + attr("sysid") + " host=" + attr("partner_host") +
                   " rel=" + attr("partner_rel"));
    } else {
      // A trace file that cannot be opened does not fail the open: without the object traceLine
      // does nothing.
      c->trace.reset();
    }
  }
  return h;
}

// Returns 0 for a usable handle and 1 for an unusable one. It polls without waiting and sends
// nothing, so a partner that vanished without closing its socket still counts as valid.
int RfcIsValidHandle(RFC_HANDLE handle) {
  auto c = lookup(handle);
  if (!c) return 1;
  // Only tries the lock, because waiting would hold the caller up for as long as the running call
  // takes.
  std::unique_lock lk(c->m, std::try_to_lock);
  if (!lk.owns_lock()) return 0;  // a call is in progress on it
  if (c->broken || c->fd < 0) return 1;
  sock::PollFd pf{c->fd, static_cast<short>(POLLIN | sock::kPollPeerClosed), 0};
  int n = sock::pollSockets(&pf, 1, 0);
  // A failed poll says nothing about the peer, so the connection is left as it is.
  if (n < 0) return 0;
  if (n == 0) return 0;
  if (pf.revents & (POLLERR | POLLHUP | sock::kPollPeerClosed | POLLNVAL)) {
    c->shut();
    return 1;
  }
  if (pf.revents & POLLIN) {
    // Nothing is due from the server between calls: end of stream or an
    // error frame both mean the peer has given up on this connection.
    c->traceLine("peer closed the connection");
    c->shut();
    return 1;
  }
  return 0;
}

// Packs the request, exchanges it for one answer and spreads that over the caller's fields and
// tables. The answer is checked completely before caller memory is changed. Errors found while
// packing leave the connection usable; I/O errors and malformed answers close it. Partner
// exceptions leave it open.
RFC_RC RfcCallReceive(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting,
                      RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception) {
  auto c = lookup(handle);
  if (!c) {
    setError("RFC_INVALID_HANDLE", "call failed", "invalid RFC handle " + std::to_string(handle));
    return RFC_FAILURE;
  }
  std::unique_lock lk(c->m);
  const std::string fname = function ? function : "";
  if (c->broken || c->fd < 0) {
    setError("RFC_ERROR_COMMUNICATION", "call failed", "connection closed before call of " + fname);
    return RFC_FAILURE;
  }
  if (fname.empty()) {
    setError("RFC_ERROR_PROGRAM", "call failed", "no function module name");
    return RFC_FAILURE;
  }

  wire::Writer w;
  w.str(fname);
  std::string traceText = "call " + fname;
  // First pass exporting, second pass importing. Both lists end at the entry with a null name, and
  // their length is sent ahead of the entries.
  for (int pass = 0; pass < 2; ++pass) {
    RFC_PARAMETER* list = pass == 0 ? exporting : importing;
    uint32_t n = 0;
    for (RFC_PARAMETER* q = list; q && q->name; ++q) ++n;
    w.u32(n);
    for (RFC_PARAMETER* q = list; q && q->name; ++q) {
      std::string name = paramName(q->name, q->nlen);
      std::shared_ptr<const StructLayout> s;
      uint8_t kind;
      if (q->type == TYPC_CHAR)
        kind = wire::KindChar;
      else if (q->type == TYPC_INT)
        kind = wire::KindInt;
      else if ((s = findStructure(q->type)))
        kind = wire::KindStruct;
      else {
        setError("RFC_ERROR_PROGRAM", "call failed",
                 "parameter " + name + ": unknown type " + std::to_string(q->type));
        return RFC_FAILURE;
      }
      // Holds for importing parameters as well, so a missing target is reported before anything is
      // sent. A null address with length 0 is allowed.
      if (q->leng && !q->addr) {
        setError("RFC_ERROR_PROGRAM", "call failed", "parameter " + name + " has no value");
        return RFC_FAILURE;
      }
      w.str(name).u8(kind);
      traceText += std::string(pass == 0 ? " export " : " import ") + name + "(" +
                   std::to_string(q->leng) + ")";
      // For an importing parameter just the expected length goes out, since its value comes with
      // the answer.
      if (pass == 1) {
        w.u32(q->leng);
        continue;
      }
      std::string value;
      const char* src = static_cast<const char*>(q->addr);
      // Only 4-byte integers are put into little-endian order; an integer parameter of another
      // length is sent as its raw bytes.
      if (kind == wire::KindInt && q->leng == 4) {
        int v;
        std::memcpy(&v, src, 4);
        value.resize(4);
        wire::putLE32(value.data(), v);
      } else if (kind == wire::KindStruct) {
        packRow(*s, src, q->leng, value);
      } else if (q->leng) {
        value.assign(src, q->leng);
      }
      w.str(value);
    }
  }
  uint32_t ntab = 0;
  for (RFC_TABLE* t = tables; t && t->name; ++t) ++ntab;
  w.u32(ntab);
  for (RFC_TABLE* t = tables; t && t->name; ++t) {
    auto s = findStructure(t->type);
    std::string name = paramName(t->name, t->nlen);
    w.str(name).u8(s ? wire::KindStruct : wire::KindChar);
    writeTableRows(w, *t, s.get());
    traceText +=
        " table " + name + "(" + std::to_string(t->ithandle ? ItFill(t->ithandle) : 0) + ")";
  }
  c->traceLine(traceText);

  auto started = std::chrono::steady_clock::now();
  wire::Frame& f = c->reply;
  // Declared after the lock, so it is destroyed before it: the buffer goes back while no other
  // call can be using c->reply.
  ReleaseUnlessKept answerMemory(f.payload);
  IoResult r = exchange(c->fd, wire::Msg::Call, w.data(), f, wire::deadlineIn(timeoutSeconds()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Calls, times and sent bytes count for failed exchanges too; received bytes are added further
  // down, once a call answer has arrived.
  c->stat.calls += 1;
  c->stat.sum_call += secs;
  c->stat.dsum_call = secs;
  c->stat.data_snd = static_cast<double>(w.data().size());
  c->stat.sum_snd += static_cast<double>(w.data().size());
  copyText(c->stat.funcname, fname);
  if (r != IoResult::Ok || f.type != wire::Msg::CallReply) {
    std::string why = r != IoResult::Ok ? wire::ioResultText(r) : "unexpected answer";
    if (r == IoResult::Ok && f.type == wire::Msg::Error) {
      wire::Reader er(f.payload);
      why = "partner reports: " + er.str();
    }
    if (r == IoResult::NoMemory) {
      // The answer is larger than this process can hold. The rest of it is
      // never read, so the connection goes too.
      why = "not enough memory for an answer of " + std::to_string(f.announced) + " bytes";
    }
    if (r == IoResult::TooLarge) {
      why = "the partner announced an answer of " + std::to_string(f.announced) +
            " bytes, more than the limit of " + std::to_string(maxAnswerBytes()) +
            " bytes (QVN_RFC_MAX_ANSWER)";
    }
    c->shut();
    setError(r == IoResult::NoMemory ? "RFC_ERROR_MEMORY_INSUFFICIENT" : "RFC_ERROR_COMMUNICATION",
             "call failed", "call of " + fname + ": " + why);
    c->traceLine("call " + fname + " failed: " + why);
    return RFC_FAILURE;
  }
  c->stat.data_rcv = static_cast<double>(f.payload.size());
  c->stat.sum_rcv += static_cast<double>(f.payload.size());

  wire::Reader rd(f.payload);
  uint8_t st = rd.u8();
  std::string exc = rd.str(), msg = rd.str();
  uint32_t flags = rd.u32();
  uint32_t throwRow = rd.u32();
  // These views, like the rows in tabs, point into f.payload, so they must be used before that
  // memory is released or handed to a table.
  std::map<std::string, std::string_view> imp;
  uint32_t n = rd.count(8);
  for (uint32_t i = 0; i < n && rd.ok(); ++i) {
    std::string k = rd.str();
    uint32_t len = rd.u32();
    imp[k] = rd.raw(len);
  }
  std::map<std::string, ReplyTable> tabs;
  bool badRows = false;
  n = rd.count(12);
  for (uint32_t i = 0; i < n && rd.ok(); ++i) {
    std::string k = rd.str();
    ReplyTable t;
    if (!readRows(rd, t)) {
      badRows = true;
      break;
    }
    tabs[k] = t;
  }
  bool malformed = badRows || !rd.atEnd() || st > wire::StFatal;
  // A table with an installed structure must come back in that structure's
  // packed width, or its rows would be cut apart at the wrong places.
  for (RFC_TABLE* t = tables; !malformed && t && t->name; ++t) {
    // A table the answer does not mention is no error and keeps its present rows.
    auto it = tabs.find(paramName(t->name, t->nlen));
    if (it == tabs.end()) continue;
    auto s = findStructure(t->type);
    // With a packed size of 20 and an answer width of 24, the second row would be read 4 bytes off
    // its true start.
    if (s && it->second.width != s->packedSize) malformed = true;
  }
  if (malformed) {
    c->shut();
    setError("RFC_ERROR_COMMUNICATION", "call failed", "call of " + fname + ": malformed answer");
    c->traceLine("call " + fname + ": malformed answer");
    return RFC_FAILURE;
  }
  if (flags & wire::FlagThrowAtClose) c->throwAtClose = true;
  c->traceLine("call " + fname + " status " + std::to_string(st) +
               (exc.empty() ? "" : " exception " + exc) + (msg.empty() ? "" : ": " + msg));

  // These two results end the call before importing fields and tables are touched; the other
  // results are returned by the second switch, after the data has been copied.
  switch (st) {
    case wire::StLibException:
      setError("RFC_ERROR_SYSTEM_FAILURE", "library exception", msg);
      throw RfcLibraryException("RfcCallReceive " + fname + ": " + msg);
    case wire::StFatal:
      // The memory must go back before the unlock, and the unlock must come before the handler
      // runs, which may call this library with the same handle.
      answerMemory.releaseNow();
      lk.unlock();
      fatalError("RfcCallReceive " + fname + ": " + msg);
      return RFC_FAILURE;
    default:
      break;
  }
  for (RFC_PARAMETER* q = importing; q && q->name; ++q) {
    auto it = imp.find(paramName(q->name, q->nlen));
    if (it != imp.end()) fillImporting(*q, it->second);
  }
  // The table with most rows bytes keeps the answer when they are many; it
  // is filled last, after every other table copied its rows out.
  RFC_TABLE* keeper = nullptr;
  // Starts one below the limit so that the strict comparison admits exactly 65536 bytes. With
  // tables of 70000 and 90000 bytes the first is chosen and then replaced by the second.
  size_t keeperBytes = kKeptAnswerRows - 1;
  for (RFC_TABLE* t = tables; t && t->name; ++t) {
    auto it = tabs.find(paramName(t->name, t->nlen));
    if (it == tabs.end() || !t->ithandle) continue;
    if (it->second.rows.size() > keeperBytes) {
      keeper = t;
      keeperBytes = it->second.rows.size();
    }
  }
  for (RFC_TABLE* t = tables; keeper && t && t->name; ++t)
    if (t != keeper && t->ithandle == keeper->ithandle) keeper = nullptr;  // one table twice: copy
  std::vector<RFC_TABLE*> order;
  for (RFC_TABLE* t = tables; t && t->name; ++t)
    if (t != keeper) order.push_back(t);
  if (keeper) order.push_back(keeper);
  for (RFC_TABLE* t : order) {
    auto it = tabs.find(paramName(t->name, t->nlen));
    if (it == tabs.end()) continue;
    if (!fillTable(*t, it->second, t == keeper ? &f.payload : nullptr)) {
      // Rows that do not fit in memory fail the call: an empty table here
      // would pass for an empty result.
      for (RFC_TABLE* u = tables; u && u->name; ++u)
        if (u->ithandle) ItFree(u->ithandle);
      const std::string why = "call of " + fname + ": not enough memory for the " +
                              std::to_string(it->second.count) + " rows of table " + it->first;
      setError("RFC_ERROR_MEMORY_INSUFFICIENT", "call failed", why);
      c->traceLine(why);
      return RFC_FAILURE;
    }
    // A throwRow of 0 means none. Otherwise the row number is stored in the tables that came with
    // the answer, after filling, because it belongs to the new rows.
    if (throwRow && t->ithandle) t->ithandle->throwAtRow = throwRow;
  }
  switch (st) {
    case wire::StOk:
      answerMemory.keep();
      return RFC_OK;
    case wire::StException:
    case wire::StSysException:
      if (exception)
        *exception = const_cast<char*>(internName(exc.empty() ? "SYSTEM_FAILURE" : exc));
      // Importing fields and tables are already filled here, so a caller gets the returned data
      // together with the exception.
      setError(exc.empty() ? "RFC_ERROR_SYSTEM_FAILURE" : exc, "exception", msg);
      return st == wire::StException ? RFC_EXCEPTION : RFC_SYS_EXCEPTION;
    default:
      setError("RFC_ERROR_SYSTEM_FAILURE", "call failed",
               msg.empty() ? "call of " + fname + " failed" : msg);
      return RFC_FAILURE;
  }
}

// The code page must be exactly four digits, such as "1100"; this is checked before the connection
// is locked, so a bad value costs no exchange.
RFC_RC RfcSetCodePage(RFC_HANDLE handle, const char* codepage) {
  auto c = lookup(handle);
  if (!c) {
    setError("RFC_INVALID_HANDLE", "code page", "invalid RFC handle " + std::to_string(handle));
    return RFC_FAILURE;
  }
  std::string cp = codepage ? codepage : "";
  bool ok = cp.size() == 4;
  for (char ch : cp) ok = ok && ch >= '0' && ch <= '9';
  if (!ok) {
    setError("RFC_ERROR_PROGRAM", "code page",
             "code page '" + cp.substr(0, 16) + "' is not supported");
    return RFC_FAILURE;
  }
  std::unique_lock lk(c->m);
  if (c->broken || c->fd < 0) {
    setError("RFC_ERROR_COMMUNICATION", "code page", "connection closed");
    return RFC_FAILURE;
  }
  wire::Writer w;
  w.str(cp);
  wire::Frame f;
  IoResult r =
      exchange(c->fd, wire::Msg::SetCodePage, w.data(), f, wire::deadlineIn(timeoutSeconds()));
  if (r != IoResult::Ok || f.type != wire::Msg::Reply) {
    c->shut();
    setError("RFC_ERROR_COMMUNICATION", "code page",
             std::string("set code page: ") + wire::ioResultText(r));
    return RFC_FAILURE;
  }
  wire::Reader rd(f.payload);
  uint8_t st = rd.u8();
  std::string key = rd.str(), msg = rd.str();
  if (!rd.atEnd()) {
    c->shut();
    setError("RFC_ERROR_COMMUNICATION", "code page", "malformed answer");
    return RFC_FAILURE;
  }
  if (st == wire::StLibException) {
    setError("RFC_ERROR_SYSTEM_FAILURE", "library exception", msg);
    throw RfcLibraryException("RfcSetCodePage: " + msg);
  }
  if (st == wire::StFatal) {
    // Unlocked first for the same reason as in RfcCallReceive: the handler may use this handle.
    lk.unlock();
    fatalError("RfcSetCodePage: " + msg);
    return RFC_FAILURE;
  }
  if (st != wire::StOk) {
    setError(key.empty() ? "RFC_ERROR_SYSTEM_FAILURE" : key, "code page", msg);
    return RFC_FAILURE;
  }
  // Changed only after the partner agreed, so RfcGetAttributes keeps showing the former code page
  // when the request fails.
  copyText(c->attr.own_codepage, cp);
  c->traceLine("code page " + cp);
  return RFC_OK;
}

void RfcClose(RFC_HANDLE handle) {
  if (handle == RFC_HANDLE_NULL) return;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard g(g_mutex);
    auto it = g_conns.find(handle);
    if (it == g_conns.end()) return;
    c = it->second;
    // Removing the handle first means that of several threads closing it just one goes on; the
    // others, and a second close later, return quietly.
    g_conns.erase(it);
  }
  bool throwNow;
  {
    // Waits for a call still running on the connection to end. The flag is copied under the lock
    // and the exception thrown after it, when everything is already closed.
    std::lock_guard lk(c->m);
    // A farewell whose result is ignored. It gets one second at most, or less with a shorter
    // timeout, so that a hanging partner does not delay the close.
    if (c->fd >= 0 && !c->broken)
      wire::writeFrame(c->fd, wire::Msg::Close, "",
                       wire::deadlineIn(std::min(1.0, timeoutSeconds())));
    c->traceLine("RfcClose handle " + std::to_string(handle));
    c->shut();
    if (c->trace) c->trace->close();
    throwNow = c->throwAtClose;
  }
  if (throwNow) {
    setError("RFC_ERROR_SYSTEM_FAILURE", "library exception",
             "exception while closing the connection");
    throw RfcLibraryException("RfcClose: exception while closing handle " + std::to_string(handle));
  }
}

// Like RfcClose, but sends no farewell to the partner and does not throw even if throwAtClose is
// set. It too waits for a call in progress.
void RfcAbort(RFC_HANDLE handle, const char*) {
  if (handle == RFC_HANDLE_NULL) return;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard g(g_mutex);
    auto it = g_conns.find(handle);
    if (it == g_conns.end()) return;
    c = it->second;
    g_conns.erase(it);
  }
  std::lock_guard lk(c->m);
  c->traceLine("RfcAbort handle " + std::to_string(handle));
  c->shut();
}

int RfcGetAttributes(RFC_HANDLE handle, RFC_ATTRIBUTES* attributes) {
  auto c = lookup(handle);
  if (!c || !attributes) return 1;
  // Locked for the copy because RfcSetCodePage may be changing the attributes on another thread.
  std::lock_guard lk(c->m);
  *attributes = c->attr;
  return 0;
}

// Returns 1 for an unknown handle or null target and 0 on success. The copy is taken under the
// lock, so it does not mix the numbers of two calls; during a running call it waits.
int RfcStatistic(RFC_HANDLE handle, RFC_STATISTIC* statistic) {
  auto c = lookup(handle);
  if (!c || !statistic) return 1;
  std::lock_guard lk(c->m);
  *statistic = c->stat;
  return 0;
}

}  // extern "C"
