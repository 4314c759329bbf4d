/*
 * Turns a message number, a kind and up to four text pieces into an operator message of the
 * catalog or into one line for the trace and standard output. The kind and the current trace flags
 * decide first whether anything is written, so a silent line costs no formatting. Echo switch and
 * catalog path are shared by all threads and built under a lock when first needed.
 */
#include "qvnlogmsg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/sapaccess_state.h"
#include "fwfiles.h"
#include "osk_time.h"
#include "osv1.h"
#include "qvnpath.h"
#include "trc1.h"
#include "tunms.h"

namespace qvn::sapaccess::messages {

std::mutex g_settingsLock;
std::atomic<Settings*> g_settings{nullptr};

}  // namespace qvn::sapaccess::messages

using namespace qvn::sapaccess::messages;

namespace {

TRC1_BLOCK trc{"qvnlogmsg", "logmsg"};

constexpr size_t kLineSize = 600;  // a message line holds at most 599 characters

// Read once, on the first call; later changes of the variables have no effect.
const Settings& settings() {
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // settings behind it.
  Settings* s = g_settings.load(std::memory_order_acquire);
  if (s) return *s;
  std::lock_guard<std::mutex> hold(g_settingsLock);
  // Another thread may have built the settings while this one waited for the lock.
  s = g_settings.load(std::memory_order_relaxed);
  if (s) return *s;
  s = new Settings;
  if (const char* trace = OSV1_GetEnv("QVNTRACE"))
    s->echo = (std::strtol(trace, nullptr, 10) & 1) != 0;
  std::string fallback;
  if (const char* dir = OSV1_GetEnv("QVN_AGENTPATH"))
    fallback = qvn_path_join(dir, "qvnmsgf.msg");
  else if (const std::string program = qvn::fw::ProgramDirectory(); !program.empty())
    fallback =
        qvn_path_join(program, "qvnmsgf.msg");  // a utility started without the agent's settings
  else
    fallback = "qvnmsgf.msg";
  // QVN_MSGBASE wins over the path built above, and is taken as the whole file name, not as a
  // directory.
  const char* base = OSV1_GetEnv("QVN_MSGBASE");
  s->catalog = base ? base : fallback;
  g_settings.store(s, std::memory_order_release);
  return *s;
}

void append(char* line, size_t& len, const char* piece) {
  if (!piece) return;
  size_t n = std::strlen(piece);
  // Keeps one byte for the NUL: at length 590 a piece of 9 characters fits (599), one of 10 is
  // dropped, and a later shorter piece may still be added.
  if (len + n >= kLineSize) return;  // dropped whole, never cut
  std::memcpy(line + len, piece, n);
  len += n;
  line[len] = '\0';
}

}  // namespace

const char* logmsg_catalog_path() { return settings().catalog.c_str(); }

// Only the first letter of the kind counts. The flag tests here are repeated in logmsg and must
// stay in step with it, or lines are lost or built for nothing.
bool logmsg_writes(const char* kind) {
  if (!kind) kind = "";
  if (kind[0] == 'L') return true;
  unsigned flags = TRC1_Flags(&trc);
  if (kind[0] == 'E') return (flags & 0x80) || settings().echo;
  if (kind[0] == 'T') return (flags & 0x10) || settings().echo;
  return (flags & 0x01) != 0;
}

void logmsg(const char* number, const char* kind, const char* p1, const char* p2, const char* p3,
            const char* p4) {
  const Settings& s = settings();
  if (!number) number = "";
  if (!kind) kind = "";
  if (!logmsg_writes(kind)) return;  // nothing traced or echoed: nothing to build

  const char* endMark = ".";
  if (std::strncmp(number, "000", 3) == 0) endMark = " ";
  const char* digits = number;
  if (number[0] == '-') {
    endMark = " ";
    digits = number + 1;
  }
  // Exactly filled: "QVN0", three digits, two blanks and the NUL make 10 bytes, so "-300" gives
  // "QVN0300  ".
  char id[10];
  std::snprintf(id, sizeof id, "QVN0%.3s  ", digits);

  if (kind[0] == 'L') {
    TUNMS_HANDLE handle{};
    int status = tunmsom(s.catalog.c_str(), static_cast<int>(s.catalog.size()), &handle);
    if (status != 0) {
      if (TRC1_Flags(&trc) & 0x80)
        TRC1_Printf(&trc, TRC1_POS, "TXM2_OpenMsgBase Failed. Status = %d", status);
      return;
    }
    // Counting stops at the first null piece, so a piece behind a gap is not counted as an insert.
    int n = !p1 ? 0 : !p2 ? 1 : !p3 ? 2 : !p4 ? 3 : 4;
    tunmswm(id, n, p1, p2, p3, p4);
    tunmscm(handle);
    return;
  }

  char line[kLineSize];
  std::snprintf(line, sizeof line, "%s", id);
  size_t len = std::strlen(line);
  append(line, len, p1);
  append(line, len, p2);
  append(line, len, p3);
  append(line, len, p4);
  append(line, len, endMark);

  unsigned flags = TRC1_Flags(&trc);
  bool echo = false;
  if (kind[0] == 'E') {
    if (flags & 0x80) TRC1_Printf(&trc, TRC1_POS, "%s", line);
    echo = s.echo;
  } else if (kind[0] == 'T') {
    if (flags & 0x10) TRC1_Printf(&trc, TRC1_POS, "%s", line);
    echo = s.echo;
  } else {
    if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "%s", line);
  }
  if (echo) {
    // Built in a fixed buffer like the line itself: logging allocates nothing.
    char stamp[OSK_TIMESTAMP_SIZE];
    OSK_GenerateTimeStamp(stamp, 0);
    char out[kLineSize + 16];
    // At most 13 stamp characters, a blank and 599 of the line, 613 in all, so the buffer holds
    // them without a cut.
    int n = std::snprintf(out, sizeof out, "%.13s %s", stamp, line);
    if (n > 0)
      qvn::fw::WriteStdoutLine(
          std::string_view(out, std::min(static_cast<size_t>(n), sizeof out - 1)));
  }
}

// Used by the test reset: the settings are read again at the next call.
