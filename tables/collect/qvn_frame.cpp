// The collection frame (see qvn_frame.h).
#include "qvn_frame.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "agent_messages.h"
#include "orq_data.h"
#include "osk.h"
#include "qvn_cursor.h"
#include "osk_time.h"
#include "qvnmain.h"

namespace qvn::collect {

namespace {

long long nowSeconds() {
  return static_cast<long long>(std::chrono::system_clock::to_time_t(qvn::fw::Now()));
}

bool isHistory(int historyType) { return historyType == 1 || historyType == 2; }

// Where a walk takes its subnodes from: the request's own names, the active
// entries of SubNodes copied when the walk starts, or the active entries of
// SubNodes each read under its lock when the walk reaches it (the lock is
// never held across a call).
class SubnodeSource {
 public:
  enum class Kind { Request, Copied, EntryByEntry };

  SubnodeSource(Kind kind, plosk& request) : kind_(kind), request_(request) {
    if (kind_ == Kind::Copied) CopySubNodes(copy_);
  }

  // The next subnode's name, or null after the last; valid until the next call.
  const char* Next() {
    if (kind_ == Kind::Request) {
      const char* name = request_.GetSubnode();
      return name != nullptr && name[0] != '\0' ? name : nullptr;
    }
    while (index_ < QVN_MAX_SUBNODES) {
      if (kind_ == Kind::Copied) {
        entry_ = copy_[index_++];
      } else {
        std::lock_guard<std::mutex> guard(SubNodesLock);
        entry_ = SubNodes[index_++];
      }
      if (entry_.active != 1) continue;
      entry_.name[sizeof entry_.name - 1] = '\0';
      return entry_.name;
    }
    return nullptr;
  }

  bool History() const { return kind_ != Kind::Request; }

 private:
  Kind kind_;
  plosk& request_;
  SubNode copy_[QVN_MAX_SUBNODES];
  int index_ = 0;
  SubNode entry_{};
};

bool opMatches(const FilterMap& map, short op) {
  switch (map.match) {
    case OpMatch::Is:
      return op == map.op;
    case OpMatch::IsNot:
      return op != map.op;
    default:
      return true;
  }
}

}  // namespace

int Utf8Fit(const char* text, int length, int limit) {
  if (length <= limit) return length;
  if (limit <= 0) return 0;
  auto byte = [&](int i) { return static_cast<unsigned char>(text[i]); };
  // The byte behind the cut continues a character: back off to the start of
  // that character. Bytes that are no UTF-8 are cut where the limit falls.
  int k = limit;
  while (k > 0 && limit - k < 3 && (byte(k) & 0xC0) == 0x80) --k;
  if (k == limit || byte(k) < 0xC0) return limit;
  int size = byte(k) >= 0xF0 ? 4 : byte(k) >= 0xE0 ? 3 : 2;
  return k + size > limit ? k : limit;
}

int CopyFilterValue(const PWZ1_FILTERINFO& filter, char* buffer, int width, bool wholeUtf8) {
  if (filter.value == nullptr || filter.valueLen < 0 || width <= 0) return -1;
  int limit = width - 1;
  int n = wholeUtf8 ? Utf8Fit(filter.value, filter.valueLen, limit)
                    : std::min<int>(filter.valueLen, limit);
  std::memcpy(buffer, filter.value, static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

bool FilterInteger(const PWZ1_FILTERINFO& filter, int* value) {
  if (filter.value == nullptr || filter.valueLen < static_cast<short>(sizeof(int))) return false;
  std::memcpy(value, filter.value, sizeof(int));
  return true;
}

void Frame::TakeSampleConstructor(plosk& request) {
  unsigned flags = TRC1_Flags(trc_);
  if (spec_.quiet & kQuietObject) flags &= ~0x01u;
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(trc_, TRC1_POS, "Object:  %s", spec_.agentObj);
  historyType = request.IsHistoryRequest();
  if (flags & 0x01) TRC1_Printf(trc_, TRC1_POS, "%s", binding::HistoryModeLine(historyType));
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_EXIT);
}

void Frame::TakeSampleDestructor() {
  unsigned flags = TRC1_Flags(trc_);
  if (spec_.quiet & kQuietObject) flags &= ~0x01u;
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x01) TRC1_Printf(trc_, TRC1_POS, "Object:  %s", spec_.agentObj);
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_EXIT);
}

void Frame::RunSample(plosk& request, char* record, char* placeholder) {
  unsigned flags = TRC1_Flags(trc_);
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_ENTRY);
  if ((flags & 0x01) && !(spec_.quiet & kQuietObject))
    TRC1_Printf(trc_, TRC1_POS, "Object:  %s", spec_.agentObj);

  Sample s;
  s.request = &request;
  s.record = record;
  request.count = 0;
  request.ResetGetSubnode();
  s.sampleType = request.samptype;
  std::snprintf(s.situationName, sizeof s.situationName, "%s",
                request.sitname ? request.sitname : "");
  // In 64 bits and held to the int range: an interval too long for it must
  // not wrap into a window that starts in the future.
  s.intervalMs = static_cast<int>(std::clamp(static_cast<long long>(request.interval) * 1000, 0LL,
                                             static_cast<long long>(INT_MAX)));
  for (int i = 0; i < kArgCount; ++i) {
    const ArgSpec& a = spec_.args[i];
    if (a.width > 0 && a.initial) {
      std::strncpy(s.args[i], a.initial, static_cast<size_t>(std::min(a.width, kMaxArgWidth) - 1));
    }
  }
  BeginSample(s);

  if (spec_.scanFilters) scanFilters(s, flags);
  AfterFilters(s);

  // The 10-second rule: a situation sample that follows the table's previous
  // situation sample within 10 seconds sends "!" to every subnode.
  if (s.sampleType == 1) {
    std::lock_guard<std::mutex> guard(table_.lock);
    long long now = nowSeconds();
    if (now - table_.lastSampleTime < 10) {
      s.first = false;
      table_.lastSampleTime = now;
    }
  }
  if (s.sampleType == 1) {
    s.situation = true;
    if (std::strncmp(s.situationName, "UADVISOR_", 9) == 0) s.uadvisor = true;
  }

  setWindow(s, flags);
  AfterWindow(s);

  if (spec_.walk == Walk::None) {
    processSubnode(s, nullptr, flags, placeholder);
  } else {
    using Kind = SubnodeSource::Kind;
    Kind kind = Kind::Request;
    if (spec_.walk != Walk::RequestOnly && isHistory(historyType))
      kind = spec_.walk == Walk::EntryByEntry ? Kind::EntryByEntry : Kind::Copied;
    SubnodeSource source(kind, request);
    while (const char* name = source.Next()) {
      // A stop asked for while the walk runs ends the sample before the next
      // subnode: with a hung SAP system each call would wait for its timeout.
      if (OSK_ShutdownRequested()) {
        if (flags & 0x01)
          TRC1_Printf(trc_, TRC1_POS, "%s: stop requested, sample ended", spec_.function);
        break;
      }
      if (flags & 0x01)
        TRC1_Printf(
            trc_, TRC1_POS,
            source.History() ? "History collection for SubNode <%s>" : "Processing SubNode <%s>",
            name);
      if (processSubnode(s, name, flags, placeholder)) break;
    }
  }

  if (flags & 0x01) TRC1_Printf(trc_, TRC1_POS, "%s.  Added %d rows", spec_.function, s.rows);
  {
    std::lock_guard<std::mutex> guard(table_.lock);
    table_.lastSampleTime = KeepsSituationTime(s) ? nowSeconds() : 0;
  }
  if (flags & 0x40) TRC1_Event(trc_, TRC1_POS, TRC1_EXIT);
}

void Frame::scanFilters(Sample& s, unsigned flags) {
  plosk& request = *s.request;
  request.ResetFilterIndex();
  for (;;) {
    PWZ1_FILTERINFO* filter = nullptr;
    if (request.GetFilterInfo(&filter) != 0 || filter == nullptr) break;
    if (spec_.stopRule && s.sampleType == 1 && s.situationName[0] != '\0') break;
    const char* column = filter->columnName ? filter->columnName : "";
    int length = filter->valueLen;
    if (spec_.filterTrace && (flags & 0x08)) {
      TRC1_Printf(trc_, TRC1_POS, "FilterInfo->columnName <%s>\n", column);
      TRC1_Printf(trc_, TRC1_POS, "FilterInfo->valueLen <%d>\n", length);
      if (length > 0 && filter->value) TRC1_Dump(trc_, TRC1_POS, filter->value, length, nullptr);
    }
    // A period bound keeps its value when a filter brings none.
    bool keep = spec_.emptyFilterKeeps && (filter->valueLen <= 0 || filter->value == nullptr);
    if (!keep) {
      for (int m = 0; m < spec_.filterCount; ++m) {
        const FilterMap& map = spec_.filters[m];
        if (std::strcmp(column, map.column) == 0 && opMatches(map, filter->operator_))
          copyFilterValue(s, map.arg, *filter);
      }
      if (spec_.periodFilter && std::strcmp(column, "PERIODEND") == 0)
        copyFilterValue(s, filter->operator_ == GE ? spec_.periodStartArg : spec_.periodEndArg,
                        *filter);
    }
    OnFilter(*filter, s);
  }
}

void Frame::copyFilterValue(Sample& s, int arg, const PWZ1_FILTERINFO& filter) {
  char* buffer = nullptr;
  int width = 0;
  if (arg == kOriginArg) {
    buffer = s.originArg;
    width = kOriginWidth;
  } else if (arg >= 0 && arg < kArgCount) {
    buffer = s.args[arg];
    width = std::min(spec_.args[arg].width, kMaxArgWidth);
  }
  if (buffer == nullptr || width <= 0 || filter.value == nullptr || filter.valueLen < 0) return;
  // The whole area is cleared first: nothing of an earlier, longer value may
  // survive behind a shorter one (a binary value has no terminator to stop at).
  std::memset(buffer, 0, static_cast<size_t>(width));
  CopyFilterValue(filter, buffer, width, spec_.cutWholeUtf8);
}

void Frame::setWindow(Sample& s, unsigned flags) {
  bool window = spec_.periodStartArg >= 0 && spec_.periodEndArg >= 0 &&
                spec_.periodStartArg < kArgCount && spec_.periodEndArg < kArgCount;
  if (isHistory(historyType)) {
    if (flags & 0x01) TRC1_Printf(trc_, TRC1_POS, "History collection sample.");
    if (window) {
      char* start = s.args[spec_.periodStartArg];
      char* end = s.args[spec_.periodEndArg];
      HistoryPeriods(s.intervalMs, lastHistEnd, start, end);
      FlagPeriod(start, QVN_TAG_HISTORY);
      FlagPeriod(end, QVN_TAG_HISTORY);
    }
  } else if (window && s.sampleType == 1 && s.situationName[0] != '\0') {
    char* start = s.args[spec_.periodStartArg];
    char* end = s.args[spec_.periodEndArg];
    if (flags & 0x01)
      TRC1_Printf(trc_, TRC1_POS, "Collection sample for situation <%s>", s.situationName);
    OSK_GenerateTimeStamp(start, s.intervalMs);
    OSK_GenerateTimeStamp(end, 0);
    if (flags & 0x04)
      TRC1_Printf(trc_, TRC1_POS,
                  "Situation collection period.  Period start: %s.  Period end: %s.  Sample "
                  "interval: %d ms.",
                  start, end, s.intervalMs);
    FlagPeriod(start, QVN_TAG_SITUATION);
    FlagPeriod(end, QVN_TAG_SITUATION);
  }
}

bool Frame::processSubnode(Sample& s, const char* name, unsigned flags, char* placeholder) {
  s.gotRow = false;
  s.origin = nullptr;
  std::memset(s.name, 0, sizeof s.name);
  std::memset(s.padded, 0, sizeof s.padded);

  if (name != nullptr) {
    // The name goes behind the marker byte of the origin node; one that does
    // not fit cannot be one of the agent's subnodes and counts as offline.
    size_t length = strnlen(name, kMaxSubnodeName + 1);
    bool fits = length <= static_cast<size_t>(kMaxSubnodeName);
    if (fits) {
      std::memcpy(s.name, name, length);
      std::memcpy(s.record + 1, name, length + 1);
    }
    if (!fits || NodeIsOffline(s.name)) {
      if (flags & 0x01)
        TRC1_Printf(trc_, TRC1_POS, "SubNode <%.*s> is offline.", kMaxSubnodeName + 1, name);
      return false;
    }
    int groupFlag = spec_.groups == GroupSkip::EverySituation ? s.situation : s.uadvisor;
    if (spec_.groups != GroupSkip::Never && NodeIsGrpAndHist(s.name, groupFlag)) {
      if (flags & 0x01)
        TRC1_Printf(trc_, TRC1_POS, "Ignore historical data collection of group SubNode <%s> .",
                    s.name);
      return false;
    }
    std::memset(s.padded, ' ', sizeof s.padded);
    std::memcpy(s.padded, s.name, length);
    ModifyOriginNode(s.record, s.situation, s.first);
    s.first = false;
  } else {
    // No subnode: the origin node is the origin argument, empty unless a
    // filter set it, sent without a marker.
    std::memcpy(s.record, s.originArg, kOriginWidth);
  }
  OriginArgument(s);

  if ((flags & 0x08) && !(spec_.quiet & kQuietCall)) {
    TRC1_Printf(trc_, TRC1_POS, "Calling function module: <%s>\n", spec_.function);
    TRC1_Printf(trc_, TRC1_POS, "Arg originnode: <%.*s>\n", kOriginWidth, s.record);
    for (int k = 0; k < kArgCount; ++k) {
      int i = spec_.traceOrder[k];
      if (i < 0 || i >= kArgCount || spec_.args[i].name == nullptr) continue;
      TRC1_Printf(trc_, TRC1_POS, "Arg %s: <%.*s>\n", spec_.args[i].name, kMaxArgWidth, s.args[i]);
    }
  }

  if (!SkipCall(s)) callFunction(s, flags);

  if (!s.gotRow && (s.sampleType != 1 || spec_.placeholderInSituation))
    deliverPlaceholder(s, placeholder);
  return StopWalk(s);
}

void Frame::callFunction(Sample& s, unsigned flags) {
  // An argument the table does not declare is absent, not an empty text: the
  // cursor sends no value for it, whatever the parameter's type. A declared
  // one is its whole buffer, so a number parameter can read its 4 bytes.
  static_assert(kMaxArgWidth >= 4, "a number argument needs 4 bytes");
  const char* args[kArgCount];
  for (int i = 0; i < kArgCount; ++i) args[i] = spec_.args[i].width > 0 ? s.args[i] : nullptr;

  // The result set is read to its end whatever happens to a row, so that the
  // SAP-call lock that orq_data holds until then is always released. Each
  // row is unpacked where the request keeps it; a row the request does not
  // take leaves its place to the next.
  std::exception_ptr failure;
  for (;;) {
    const char* origin = s.origin ? s.origin : s.record;
    char* slot = failure ? nullptr : RowSlot();
    char* row = slot != nullptr ? slot : s.record;
    int rc =
        CallRowCursor(spec_.function, row, spec_.recordSize, origin, args[0], args[1], args[2]);
    if (rc != ORQ_ROW) break;
    if (failure) continue;
    ++s.rows;
    s.gotRow = true;
    try {
      OnRow(row, s);
      if (slot != nullptr) {
        AddRowInPlace(slot);
      } else {
        AddRow(row);
      }
      AfterRow(row, s);
    } catch (...) {
      failure = std::current_exception();
      if (flags & 0x80)
        TRC1_Printf(trc_, TRC1_POS,
                    "%s: row could not be delivered; rest of the result set skipped",
                    spec_.function);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Frame::deliverPlaceholder(Sample& s, char* placeholder) {
  std::memset(placeholder, 0, static_cast<size_t>(spec_.recordSize));
  if (spec_.sysidOffset >= 0 && spec_.sysidOffset + 3 <= spec_.recordSize) {
    const char* marker = nullptr;
    if (agent_message.pending(0)) {
      marker = "+RF";
    } else if (agent_message.pending(1)) {
      marker = "+AB";
    }
    if (marker) std::memcpy(placeholder + spec_.sysidOffset, marker, 3);
    if (marker && spec_.markerCopyOffset >= 0 && spec_.markerCopyOffset + 3 <= spec_.recordSize)
      std::memcpy(placeholder + spec_.markerCopyOffset, marker, 3);
  }
  // A table without a walk shows its origin argument, zero-filled.
  std::memcpy(placeholder, spec_.walk == Walk::None ? s.originArg : s.padded, kOriginWidth);
  const PlaceholderText& text = spec_.placeholderText;
  if (text.offset >= 0 && text.text && text.length > 0 &&
      text.offset + text.length <= spec_.recordSize)
    std::memcpy(placeholder + text.offset, text.text, static_cast<size_t>(text.length));
  FillPlaceholder(placeholder, s);
  AddRow(placeholder);
}

}  // namespace qvn::collect
