// Collection unit of table QVNALERTS: the alert cache and its collector
// thread (see qvn02agt.h).
#include "qvn02agt.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "internal/alert_state.h"
#include "orq_data.h"
#include "qvn_cursor.h"
#include "osk_time.h"
#include "qvnlogmsg.h"
#include "qvnerrmsg.h"
#include "qvnmain.h"
#include "rfc_open.h"
#include "trc1.h"

namespace {

// Serves alert samples from a process-wide cache, so a sample never waits for SAP except in the
// request that first fills the cache. UpdateAlertCache reads rows one at a time into the shared
// row buffer, and refreshRow merges each into the list and gathers those worth pushing. After the
// set is read, the pushes go out and a lost or restored connection becomes a synthetic alert.
// TakeSample copies matching alerts out of the list and delivers them. refreshLock is taken first,
// then cacheLock or textLock, and these two are never held together.
TRC1_BLOCK trc{"qvn02agt"};

constexpr const char* kAgentObj = "qvn_qvnalerts_agent";
constexpr const char* kAlertsFunction = "/VANTOR/ORQ_ALERTS";
constexpr const char* kTextFunction = "/VANTOR/ORQ_GET_TEXT";
constexpr int kAlertSize = static_cast<int>(sizeof(qvn_qvnalerts_data_t));
constexpr int kTextRowSize = static_cast<int>(sizeof(orq_get_text_row_t));
constexpr int kSystemDown = 9900;
constexpr int kReconnect = 9915;

// Both marks are 16 characters plus a terminator and are compared with memcmp over 16 bytes,
// because alerttime is treated as a fixed field. An alert whose time is all zeros may sit in the
// cache, but TakeSample leaves it out.
const char reset_flag[17] = "0000000000000000";
const char delete_flag[17] = "9999999999999999";

using qvn::alerts::detail::AlertState;
using qvn::alerts::detail::kTextSize;
using qvn::alerts::detail::state;

void nowStamp(char out[OSK_TIMESTAMP_SIZE]) { OSK_GenerateTimeStamp(out, 0); }

// `text` cut to `width`, blank-padded, no terminator.
void putPadded(char* field, size_t width, const char* text) {
  // Blanks go in first so that the bytes after a short text are defined: "ABC" in a field of 5
  // becomes "ABC" and two blanks. TakeSample compares the whole originnode, so the padding takes
  // part in the match.
  std::memset(field, ' ', width);
  std::memcpy(field, text, strnlen(text, width));
}

// A terminated copy of at most `width` bytes of a fixed field.
void keepField(char* out, const char* field, size_t width) {
  // The field may be full and have no terminator, hence strnlen; `out` must have room for width +
  // 1 bytes.
  size_t n = strnlen(field, width);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Callers may hold cacheLock and the list may lack the new entry, so the process ends here instead
// of going on. The code tells the place: -400 for a row of a refresh, -401 for a synthetic alert.
[[noreturn]] void endForMemory(int code) {
  logmsg("226", "E",
         "UpdateAlertCache: ", "Error allocating memory for alert list entry, agent ending");
  if (TRC1_Flags(&trc) & 0x100)
    TRC1_Printf(&trc, TRC1_POS, "Process terminating with exit code %d", code);
  qvn_fatal_exit(code);
}

// Builds synthetic alert `number` with `text` in the refresh's row buffer.
void buildSynthetic(AlertState& s, int number, const char* textSource) {
  qvn_qvnalerts_data_t& a = s.qvnalertsData_Sit;
  // Wipes the row last read from SAP, which is why origin, instance and sysid were saved in the
  // last* fields beforehand. aluniqnum is not set below and stays 0.
  std::memset(&a, 0, sizeof a);
  char text[kTextSize];
  char alrclass[kTextSize];
  int severity;
  {
    std::lock_guard<std::mutex> guard(s.textLock);
    // Copies the full kTextSize bytes, so textSource must be one of the AlertState text arrays and
    // not a shorter string.
    std::memcpy(text, textSource, kTextSize);
    std::memcpy(alrclass, s.alrclass, kTextSize);
    severity = s.alrseverity;
  }
  text[kTextSize - 1] = '\0';
  alrclass[kTextSize - 1] = '\0';

  putPadded(a.originnode, sizeof a.originnode, s.lastOrigin);
  putPadded(a.alrclass, sizeof a.alrclass, alrclass);
  a.severity = severity;
  char ts[OSK_TIMESTAMP_SIZE];
  nowStamp(ts);
  std::memcpy(a.alerttime, ts, sizeof a.alerttime);
  std::memcpy(a.samp_time, ts, sizeof a.samp_time);
  size_t n = std::min(std::strlen(text), sizeof a.message);
  std::memset(a.message, ' ', sizeof a.message);
  std::memcpy(a.message, text, n);
  // A short text is ended by a NUL with blanks behind it: the 23 characters of "Reconnect to R/3
  // system" put the NUL at index 23. A text that fills the field gets no terminator.
  if (n < sizeof a.message) a.message[n] = '\0';
  std::memcpy(a.parameter, text, n);
  std::memcpy(a.umessage, text, n);
  a.raised[0] = 'C';
  a.alr_num = number;
  a.period = s.sleeptime.load();
  putPadded(a.instance, sizeof a.instance, s.lastInstance);
  putPadded(a.sysid, sizeof a.sysid, s.lastSysid);
}

// Puts the synthetic alert of the row buffer into the cache: it replaces the
// cached alert with the same alr_num, or is appended.
void cacheSynthetic(AlertState& s, const char* appendTrace) {
  const qvn_qvnalerts_data_t& a = s.qvnalertsData_Sit;
  bool appended = false;
  {
    std::lock_guard<std::mutex> guard(s.cacheLock);
    // Matching on alr_num keeps at most one entry per synthetic number, so a second 9900
    // overwrites the first and the list does not grow with each outage.
    auto it = std::find_if(s.qvnalertsList.begin(), s.qvnalertsList.end(),
                           [&](const qvn_qvnalerts_data_t& e) { return e.alr_num == a.alr_num; });
    if (it != s.qvnalertsList.end()) {
      *it = a;
    } else {
      try {
        s.qvnalertsList.push_back(a);
      } catch (const std::bad_alloc&) {
        endForMemory(-401);
      }
      appended = true;
    }
  }
  if (appended && appendTrace && (TRC1_Flags(&trc) & 0x01))
    TRC1_Printf(&trc, TRC1_POS, "%s", appendTrace);
}

void push(qvn_qvnalerts_data_t* rows, int n) {
  if (n > 0) qvn_qvnalerts_manager::EventArrived(rows, n);
}

// thread_shutdown_flag is set whenever any request object is destroyed, so on its own it must not
// stop the collector; the process-wide Shutdown_Flag has to be set too.
bool bothShutdownFlags(AlertState& s) {
  return s.thread_shutdown_flag.load() != 0 && Shutdown_Flag.load() != 0;
}

// One row of a refresh. Rows to push are collected in `pushes`.
void refreshRow(AlertState& s, std::vector<qvn_qvnalerts_data_t>& pushes, char closeMarker[16]) {
  const qvn_qvnalerts_data_t& row = s.qvnalertsData_Sit;
  if (std::memcmp(row.alerttime, delete_flag, 16) == 0) {
    std::lock_guard<std::mutex> guard(s.cacheLock);
    auto it = std::find_if(s.qvnalertsList.begin(), s.qvnalertsList.end(),
                           [&](const qvn_qvnalerts_data_t& e) {
                             // A deletion matches on number and instance only; originnode is not
                             // compared, unlike for the live rows below.
                             return e.aluniqnum == row.aluniqnum &&
                                    std::memcmp(e.instance, row.instance, sizeof e.instance) == 0;
                           });
    if (it != s.qvnalertsList.end()) s.qvnalertsList.erase(it);
    return;
  }
  // Arms the system-down alert. Deletion rows have returned above, so only a live row counts as a
  // sign that there was a connection to lose.
  s.newDown = 1;
  std::lock_guard<std::mutex> guard(s.cacheLock);
  auto it = std::find_if(
      s.qvnalertsList.begin(), s.qvnalertsList.end(), [&](const qvn_qvnalerts_data_t& e) {
        return e.aluniqnum == row.aluniqnum &&
               std::memcmp(e.originnode, row.originnode, sizeof e.originnode) == 0 &&
               std::memcmp(e.instance, row.instance, sizeof e.instance) == 0;
      });
  try {
    if (it != s.qvnalertsList.end()) {
      // Fixed-width digit strings sort in time order, so a byte compare finds the newer one:
      // "…093100" beats "…093000". An equal or older time leaves the cached alert as it is and
      // pushes nothing, even if other fields differ.
      if (std::memcmp(row.alerttime, it->alerttime, 16) > 0) {
        *it = row;
        pushes.push_back(row);
      }
    } else {
      s.qvnalertsList.push_back(row);
      pushes.push_back(row);
      // Only a newly added alert supplies the marker, taken from bytes 16 to 31 of laction; with
      // several new alerts in one refresh the last one wins.
      std::memcpy(closeMarker, row.laction + 16, 16);
    }
  } catch (const std::bad_alloc&) {
    endForMemory(-400);
  }
}

void collectorBody() {
  AlertState& s = state();
  unsigned flags = TRC1_Flags(&trc);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Object:  %s", kAgentObj);
  // Waits before it refreshes, since the first request has just filled the cache itself. sleeptime
  // is read anew each round, so a changed period applies from the next wait.
  while (qvn::alerts::detail::PauseCollector(s.sleeptime.load())) {
    qvn_qvnalerts_agent::UpdateAlertCache();
    if (bothShutdownFlags(s)) break;
  }
  if (TRC1_Flags(&trc) & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_EXIT);
}

// Reads one SAP text into `target` (at most 254 characters); the last row
// wins, and without a row the text stays.
void readText(AlertState& s, const char* number, char* target) {
  orq_get_text_row_t lang{};
  for (;;) {
    int rc = qvn::collect::CallRowCursor(kTextFunction, reinterpret_cast<char*>(&lang),
                                         kTextRowSize, number, Rfcparms.language, nullptr, nullptr);
    // The end of the set and an error both stop the loop, so after a failure the built-in default
    // text remains in use. `target` must hold kTextSize bytes.
    if (rc != ORQ_ROW) break;
    char text[kTextSize];
    size_t n = std::min(strnlen(lang.text, sizeof lang.text), kTextSize - 1);
    std::memcpy(text, lang.text, n);
    text[n] = '\0';
    {
      std::lock_guard<std::mutex> guard(s.textLock);
      std::memcpy(target, text, n + 1);
    }
    if (TRC1_Flags(&trc) & 0x01) TRC1_Printf(&trc, TRC1_POS, "msg %s text='%s'", number, text);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

qvn_qvnalerts_agent::qvn_qvnalerts_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : qvn_qvnalerts_base(detail, context, manager) {}

qvn_qvnalerts_agent::~qvn_qvnalerts_agent() { TakeSampleDestructor(); }

void qvn_qvnalerts_agent::TakeSampleConstructor() {
  AlertState& s = state();
  unsigned flags = TRC1_Flags(&trc);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Object:  %s", kAgentObj);
  historyType = IsHistoryRequest();
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "%s", qvn::binding::HistoryModeLine(historyType));
  // The exchange lets exactly one request do the set-up, even if several arrive together. The
  // others do not wait for it and may sample a cache that is still empty.
  if (s.initConstructor.exchange(1) == 0) {
    // Runs on the caller's thread so that this request's own sample finds data. The texts follow
    // and the thread comes last, so the collector sees the final texts.
    UpdateAlertCache();
    readText(s, "900", s.alrclass);
    readText(s, "901", s.message);
    readText(s, "905", s.message_restart);
    qvn::alerts::detail::StartCollectorThread([] { StartDataCollector(nullptr); });
  }
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_EXIT);
}

void qvn_qvnalerts_agent::TakeSampleDestructor() {
  unsigned flags = TRC1_Flags(&trc);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Object:  %s", kAgentObj);
  state().thread_shutdown_flag.store(1);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_EXIT);
}

void* qvn_qvnalerts_agent::StartDataCollector(void*) {
  collectorBody();
  return nullptr;
}

void qvn_qvnalerts_agent::UpdateAlertCache() {
  AlertState& s = state();
  // Held for the whole refresh, pushes included, because the row buffer, newDown, newRestart and
  // the last* fields have no other protection.
  std::lock_guard<std::mutex> refresh(s.refreshLock);
  unsigned flags = TRC1_Flags(&trc);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Object:  %s", kAgentObj);

  char closeMarker[16];
  std::memset(closeMarker, ' ', sizeof closeMarker);
  std::vector<qvn_qvnalerts_data_t> pushes;
  bool stopping = false;
  int rc;
  for (;;) {
    rc = qvn::collect::CallRowCursor(kAlertsFunction, reinterpret_cast<char*>(&s.qvnalertsData_Sit),
                                     kAlertSize, "ALL", "E", nullptr, nullptr);
    if (rc != ORQ_ROW) break;
    if (stopping) continue;  // the rest of the set is read, not processed
    const qvn_qvnalerts_data_t& row = s.qvnalertsData_Sit;
    // Every row sets the interval, deletion rows included, so the last one read decides: a period
    // of 10 gives 30, a period of 120 stays 120.
    s.sleeptime.store(row.period < 30 ? 30 : row.period);
    keepField(s.lastOrigin, row.originnode, sizeof row.originnode);
    keepField(s.lastInstance, row.instance, sizeof row.instance);
    keepField(s.lastSysid, row.sysid, sizeof row.sysid);
    if (bothShutdownFlags(s)) {
      stopping = true;
      continue;
    }
    refreshRow(s, pushes, closeMarker);
  }

  // `pushes` holds copies, so cacheLock is not needed here. Rows gathered before a shutdown was
  // noticed are still sent.
  for (auto& row : pushes) push(&row, 1);
  if (!stopping) {
    // A blank first byte means that no new alert brought a marker. Otherwise it is written into
    // every cached alert whose laction starts with "CLOSEA"; the copies already pushed keep their
    // own laction.
    if (closeMarker[0] != ' ') {
      std::lock_guard<std::mutex> guard(s.cacheLock);
      for (auto& e : s.qvnalertsList)
        if (std::strncmp(e.laction, "CLOSEA", 6) == 0) std::memcpy(e.laction + 16, closeMarker, 16);
    }

    // Clearing newDown makes an outage raise a single alert: later failed refreshes find it 0
    // until a live row sets it again. It also starts at 0, so a process that has never received a
    // live row raises none.
    if (rc < 0 && s.newDown) {
      if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "building system down message");
      s.newDown = 0;
      buildSynthetic(s, kSystemDown, s.message);
      cacheSynthetic(s, "sending system down message to framework");
      qvn_qvnalerts_data_t copy = s.qvnalertsData_Sit;
      push(&copy, 1);
      s.newRestart = 1;
    }
    if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Aerts RC:%d, newRestart:%d", rc, s.newRestart);
    // newRestart is set only by the branch above, where rc is negative, so the reconnect alert
    // comes in a later refresh at the earliest. An empty result set is enough to trigger it.
    if (rc >= 0 && s.newRestart) {
      if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "building system restart message");
      s.newRestart = 0;
      buildSynthetic(s, kReconnect, s.message_restart);
      cacheSynthetic(s, nullptr);
      qvn_qvnalerts_data_t copy = s.qvnalertsData_Sit;
      push(&copy, 1);
    }
    // Set after a failed read too, so placeholder rows can appear while SAP is unreachable.
    s.data_collected_flag.store(1);
  }
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_EXIT);
}

void qvn_qvnalerts_agent::TakeSample() {
  AlertState& s = state();
  unsigned flags = TRC1_Flags(&trc);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Object:  %s", kAgentObj);
  count = 0;
  ResetGetSubnode();
  if ((historyType == 1 || historyType == 2) && (flags & 0x01))
    TRC1_Printf(&trc, TRC1_POS, "History collection sample.");

  int delivered = 0;
  std::vector<qvn_qvnalerts_data_t> alerts;
  for (;;) {
    const char* name = GetSubnode();
    if (name == nullptr || name[0] == '\0') break;
    // Looking one byte past the field width is enough to detect a name that is too long, without
    // scanning the rest of it.
    size_t length = strnlen(name, sizeof record_.originnode + 1);
    if (length > sizeof record_.originnode) {
      // Longer than originnode: it can name no cached alert.
      if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "SubNode <%.64s...> is offline.", name);
      continue;
    }
    char padded[sizeof record_.originnode];
    putPadded(padded, sizeof padded, name);
    std::memcpy(record_.originnode, padded, sizeof padded);
    if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "Processing SubNode: <%s>", name);

    alerts.clear();
    {
      // The lock covers only the copying; AddData runs after its release, so a slow delivery does
      // not hold up a refresh.
      std::lock_guard<std::mutex> guard(s.cacheLock);
      for (const auto& e : s.qvnalertsList)
        if (std::memcmp(e.originnode, padded, sizeof padded) == 0 &&
            std::memcmp(e.alerttime, reset_flag, 16) != 0)
          alerts.push_back(e);
    }
    char ts[OSK_TIMESTAMP_SIZE];
    nowStamp(ts);
    for (const auto& e : alerts) {
      record_ = e;
      std::memcpy(record_.samp_time, ts, sizeof record_.samp_time);
      AddData(&record_, 1);
      ++delivered;
    }
    // Without the flag test, a subnode would be reported as having no alerts before any refresh
    // had finished. The placeholder is not counted in `delivered`.
    if (alerts.empty() && samptype != 1 && s.data_collected_flag.load() == 1) {
      qvn_qvnalerts_data_t placeholder{};
      std::memcpy(placeholder.originnode, padded, sizeof padded);
      std::memcpy(placeholder.sysid, "+++", 3);
      std::memcpy(placeholder.alerttime, ts, sizeof placeholder.alerttime);
      std::memcpy(placeholder.samp_time, ts, sizeof placeholder.samp_time);
      AddData(&placeholder, 1);
    }
  }
  if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "/VANTOR/ORQ_ALERTS.  Added %d rows", delivered);
  if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_EXIT);
}

// ---------------------------------------------------------------------------

namespace qvn::alerts {

// Searches by aluniqnum, not by alr_num, so 9900 or 9915 does not address a synthetic alert here.
bool RemoveFirstByNumber(int number, qvn_qvnalerts_data_t* removed) {
  AlertState& s = state();
  std::lock_guard<std::mutex> guard(s.cacheLock);
  auto it = std::find_if(s.qvnalertsList.begin(), s.qvnalertsList.end(),
                         [&](const qvn_qvnalerts_data_t& e) { return e.aluniqnum == number; });
  if (it == s.qvnalertsList.end()) return false;
  // The copy must come before the erase, which destroys the list entry.
  if (removed) *removed = *it;
  s.qvnalertsList.erase(it);
  return true;
}

std::vector<qvn_qvnalerts_data_t> CacheSnapshot() {
  AlertState& s = state();
  std::lock_guard<std::mutex> guard(s.cacheLock);
  return {s.qvnalertsList.begin(), s.qvnalertsList.end()};
}

int SleepTime() { return state().sleeptime.load(); }
int DataCollected() { return state().data_collected_flag.load(); }

namespace detail {

AlertState& state() {
  // C++ initialises a local static once even when several threads make the first call together, so
  // no lock is needed here.
  static AlertState* s = new AlertState;
  return *s;
}

}  // namespace detail

}  // namespace qvn::alerts
