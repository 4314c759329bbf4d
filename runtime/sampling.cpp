// Sampling helpers shared by every table's TakeSample: offline test, group
// test, origin-node marker, history window and period tag.
#include <cstring>

#include "osk_time.h"
#include "qvnmain.h"
#include "trc1.h"

namespace {
// Turns table requests into node decisions, row markers and time windows, writing only to buffers
// the caller passes in. The only shared state is the subnode list, read under its lock; the
// history position lives in the caller's buffer, which must be kept between requests. A window's
// bounds are computed first and can then be overwritten at their tails with a period tag.
TRC1_BLOCK trcOffline{"qvnmain", "NodeIsOffline"};
TRC1_BLOCK trcGroup{"qvnmain", "NodeIsGrpAndHist"};
TRC1_BLOCK trcHistory{"qvnmain", "HistoryPeriods"};
TRC1_BLOCK trcFlag{"qvnmain", "FlagPeriod"};
}  // namespace

int NodeIsOffline(const char* name) {
  const unsigned flags = TRC1_Flags(&trcOffline);
  if (flags & 0x40) TRC1_Event(&trcOffline, TRC1_POS, TRC1_ENTRY);
  // A null name stays offline without taking the lock. An empty name matches any free entry and so
  // yields 0.
  int offline = 1;
  if (name != nullptr) {
    std::lock_guard<std::mutex> hold(SubNodesLock);
    for (const SubNode& entry : SubNodes) {
      if (std::strcmp(entry.name, name) == 0) {
        offline = 0;
        break;
      }
    }
  }
  if (flags & 0x40) TRC1_Event(&trcOffline, TRC1_POS, TRC1_EXIT_RESULT, offline);
  return offline;
}

int NodeIsGrpAndHist(const char* name, int flag) {
  const unsigned flags = TRC1_Flags(&trcGroup);
  if (flags & 0x40) TRC1_Event(&trcGroup, TRC1_POS, TRC1_ENTRY);
  // With flag 1, "A:Grp1" gives 1 and "A:GRP1" gives 0.
  const int result = (flag != 0 && name != nullptr && std::strstr(name, ":Grp") != nullptr) ? 1 : 0;
  if (flags & 0x40) TRC1_Event(&trcGroup, TRC1_POS, TRC1_EXIT_RESULT, result);
  return result;
}

void ModifyOriginNode(char* originnode, int situation, int first) {
  if (originnode == nullptr) return;
  if (situation == 0)
    originnode[0] = ' ';
  else
    originnode[0] = first != 0 ? '\\' : '!';
}

void HistoryPeriods(int intervalMs, char* lastHistEnd, char* start, char* end) {
  const unsigned flags = TRC1_Flags(&trcHistory);
  if (flags & 0x40) TRC1_Event(&trcHistory, TRC1_POS, TRC1_ENTRY);

  // The buffers hold a 16-character stamp and its terminator; copy with
  // that bound so that a caller's unterminated last end cannot overrun.
  const size_t length = strnlen(lastHistEnd, OSK_TIMESTAMP_LEN);
  std::memcpy(start, lastHistEnd, length);
  start[length] = '\0';
  // Only the exact initial stamp starts a new history; an empty text would pass through as the
  // start.
  if (std::strcmp(start, OSK_TIMESTAMP_NEVER) == 0) {
    OSK_GenerateTimeStamp(start, intervalMs);
    if (flags & 0x04)
      TRC1_Printf(&trcHistory, TRC1_POS, "History collection initialized for this object.");
  }
  // Overwrites the previous end, so start must already have been copied from it.
  OSK_GenerateTimeStamp(lastHistEnd, 0);
  std::memcpy(end, lastHistEnd, OSK_TIMESTAMP_SIZE);
  if (flags & 0x04)
    TRC1_Printf(
        &trcHistory, TRC1_POS,
        "History collection time: %s.  Period start: %s.  Period end: %s.  Sample interval: %d ms.",
        lastHistEnd, start, end, intervalMs);

  if (flags & 0x40) TRC1_Event(&trcHistory, TRC1_POS, TRC1_EXIT);
}

char* FlagPeriod(char* timestamp, const char* tag) {
  const unsigned flags = TRC1_Flags(&trcFlag);
  if (flags & 0x40) TRC1_Event(&trcFlag, TRC1_POS, TRC1_ENTRY);
  if (timestamp != nullptr && tag != nullptr) {
    const size_t n = strnlen(tag, 3);
    const size_t length = std::strlen(timestamp);
    // A 16-character stamp tagged "HST" changes at offsets 13 to 15, keeping its terminator. A
    // stamp no longer than the tag stays unchanged.
    if (n < length) std::memcpy(timestamp + length - n, tag, n);
  }
  if (flags & 0x40)
    TRC1_Printf(&trcFlag, TRC1_POS, "Exit, result %s", timestamp ? timestamp : "(null)");
  return timestamp;
}
