// The collection frame: how a table answers one sample of a request.
//
// Once per sample TakeSample
//   1. clears the request's rows, restarts its subnode list, reads the sample
//      type, situation name and interval;
//   2. scans the request's filters into the call arguments (when the table
//      maps filters);
//   3. applies the 10-second rule of situation samples (markers "\" and "!")
//      and the "UADVISOR_" test;
//   4. sets the period window (period-window tables: history window "HST",
//      situation window "SIT", else the PERIODEND filter values);
//   5. walks the subnodes: the active entries of SubNodes for a history
//      request, else the request's own; ends the walk before the next
//      subnode once a stop was asked for; skips offline subnodes and, in
//      "UADVISOR_" situations, group subnodes; calls the table's function
//      module once per subnode with the origin node and up to three
//      arguments, reading every result set to its end; delivers every row;
//   6. delivers one placeholder row for a subnode that gave no row, outside
//      situation samples: zeros, originnode the subnode name padded with
//      blanks to 64, sysid "+RF" (connection error pending), "+AB" (ABAP
//      check message pending) or zeros;
//   7. remembers when the table's last situation sample ended.
//
// HOW A TABLE PLUGS IN
//
// A table's collection unit qvnNNagt.h declares its agent class on top of
// FrameAgent<qvn_qvn<t>_base> and describes itself as data, a FrameSpec:
//
//   class qvn_qvnbdclog_agent : public qvn::collect::FrameAgent<qvn_qvnbdclog_base> {
//    public:
//     qvn_qvnbdclog_agent(RequestDetail* d, ContextInfo* c, TableManager* m)
//         : FrameAgent(d, c, m, kSpec) {}
//     static const qvn::collect::FrameSpec kSpec;
//   };
//
//   // qvnNNagt.cpp
//   static constexpr qvn::collect::FilterMap kFilters[] = {
//       {"SESSION", 0}, {"USESSION", 0}, {"QUEUEID", 1}};
//   const qvn::collect::FrameSpec qvn_qvnbdclog_agent::kSpec =
//       qvn::collect::standardSpec<qvn_qvnbdclog_data_t>({
//           .args = {{"session", 39}, {"queueid", 21}},
//           .filters = kFilters, .filterCount = 3,
//           .scanFilters = true, .filterTrace = true});
//
// standardSpec<Rec>(overrides) fills the agent name, function module,
// record size and sysid offset from the table's record description; the
// overrides hold only what differs. What a FrameSpec cannot say, the agent says
// by overriding a hook of Frame (see below), e.g. the map table's single
// call, the job log's "+JB" placeholder or the system table's "ALL" call.
//
// Options of FrameSpec, by kind of table:
//   detail tables       args, filters (+ OpMatch for operator-chosen
//                       buffers), scanFilters, stopRule, filterTrace,
//                       cutWholeUtf8; integer filter values through
//                       OnFilter and FilterInteger; markerCopyOffset for a
//                       second column that shows the placeholder marker
//   snapshot tables     SnapshotAgent / snapshotSpec<Rec>() of
//                       qvn_snapshot.h: the plain frame with walk =
//                       Walk::EntryByEntry; placeholderText for a
//                       placeholder literal
//   period-window       periodSpec<Rec>() (or PeriodAgent<Base>): the
//                       window into periodStartArg/periodEndArg, PERIODEND
//                       filters mapped by periodFilter, emptyFilterKeeps;
//                       an added argument through args and filters
//   own subnode walks   walk = Walk::RequestOnly (always the request's
//                       subnodes) or Walk::None (one call, no subnode; the
//                       origin node is the argument kOriginArg, which a
//                       filter may set: FilterMap{"ORIGINNODE", kOriginArg});
//                       groups = GroupSkip::EverySituation or Never;
//                       placeholderInSituation; Sample::origin for a first
//                       argument that is not the origin node ("ALL")
//   placeholder text    placeholderText (e.g. "Roll Area" in QVNBUFFER's name)
//   fewer trace lines   quiet = kQuietObject (no "Object:  %s" lines, no
//                       history-mode line) or kQuietCall (no "Calling
//                       function module" and "Arg" lines)
//
// A period-window table that takes nothing but the window:
//
//   class qvn_qvnbdc_agent : public qvn::collect::PeriodAgent<qvn_qvnbdc_base> {
//    public:
//     using PeriodAgent::PeriodAgent;
//   };
//
// Arguments reach the row cursor by position behind the origin node. An
// argument of width 0 (not declared) is passed as absent (nullptr): its import
// parameter gets no value. A declared argument is passed as its whole buffer
// (kMaxArgWidth bytes, zeroed at the start of each sample), so a parameter
// whose name begins "ORQ_NUMBER" receives the buffer's first 4 bytes as a
// 4-byte integer. A table that sends a number therefore declares the
// argument (e.g. {"spool_num", 5}) and puts the integer's 4 bytes at its
// start, e.g. by mapping an integer column's filter to it; left unset, it
// sends 0. Never pass a text where a number parameter expects 4 bytes.
//
// Two samples of one table may run at once (different requests): each
// sample builds its placeholder row in storage of its own, and the table's
// situation time is read and written under a lock of the table.
#pragma once

#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "plosk.h"
#include "qvn_binding.h"
#include "trc1.h"

namespace qvn::collect {

// Widest argument buffer a table may declare (terminator included).
inline constexpr int kMaxArgWidth = 256;
inline constexpr int kArgCount = 3;
// Bytes of originnode; a subnode name must leave room for the marker.
inline constexpr int kOriginWidth = 64;
inline constexpr int kMaxSubnodeName = kOriginWidth - 1;

// Which subnodes a sample walks.
enum class Walk : unsigned char {
  Standard,      // history requests: the active SubNodes entries, all copied
                 // when the walk starts; others: the request's subnodes
  EntryByEntry,  // as Standard, but each SubNodes entry is read when the walk
                 // reaches it, so that a re-registration during the walk is
                 // seen by the entries after it
  RequestOnly,   // always the request's subnodes
  None,          // one call per sample, no subnode
};

// When a group subnode (":Grp") is passed over without a call.
enum class GroupSkip : unsigned char {
  Uadvisor,        // in situation samples of a "UADVISOR_" situation
  EverySituation,  // in every situation sample
  Never,           // called like any other subnode
};

// Groups of the frame's trace lines a table leaves out (FrameSpec::quiet).
inline constexpr unsigned kQuietObject = 0x1;  // "Object:  %s" and the history-mode line
inline constexpr unsigned kQuietCall = 0x2;    // "Calling function module" and the "Arg" lines

enum class OpMatch : unsigned char { Any, Is, IsNot };

// FilterMap::arg of the origin-node argument of a table without a subnode
// walk (Walk::None): kOriginWidth bytes, sent as the first argument as it
// is, without a marker, and copied zero-filled into a placeholder's
// originnode.
inline constexpr int kOriginArg = kArgCount;

// Bytes a table writes into every placeholder row besides originnode and
// sysid (no terminator is added).
struct PlaceholderText {
  int offset = -1;  // -1: none
  const char* text = nullptr;
  int length = 0;
};

// One argument behind the origin node.
struct ArgSpec {
  const char* name = nullptr;     // trace name ("Arg <name>: <%s>"); null: no trace line
  int width = 0;                  // buffer bytes, terminator included; 0: passed as absent
  const char* initial = nullptr;  // text the buffer starts with each sample
};

// A filter on `column` (upper case, exact) sets argument `arg` (or the
// origin-node argument, kOriginArg) to its value, cut to the buffer's width
// less one byte. With match Is/IsNot the filter's operator must (not) equal
// `op`.
struct FilterMap {
  const char* column = nullptr;
  int arg = 0;
  OpMatch match = OpMatch::Any;
  short op = 0;
};

struct FrameSpec {
  const char* agentObj = nullptr;  // "qvn_qvnarchive_agent"
  const char* function = nullptr;  // "/VANTOR/ORQ_ARCHIVE"
  int recordSize = 0;
  int sysidOffset = -1;  // -1: the placeholder row carries no marker
  ArgSpec args[kArgCount] = {};
  int traceOrder[kArgCount] = {0, 1, 2};  // order of the "Arg" trace lines
  const FilterMap* filters = nullptr;
  int filterCount = 0;
  bool scanFilters = false;  // read the request's filters once per sample
  bool stopRule = true;      // a named situation sample reads no filter
  bool filterTrace = false;  // trace every filter read (flag 0x08)
  int periodStartArg = -1;   // period window into these arguments (>= 0 switches it on)
  int periodEndArg = -1;
  bool periodFilter =
      false;  // a "PERIODEND" filter sets periodStartArg (operator 3) or periodEndArg (any other)
  bool emptyFilterKeeps = false;  // a filter without a value byte leaves its argument as it was
  Walk walk = Walk::Standard;
  bool placeholderInSituation = false;
  GroupSkip groups = GroupSkip::Uadvisor;
  unsigned quiet = 0;  // kQuietObject, kQuietCall: trace lines left out
  bool cutWholeUtf8 =
      false;  // a filter value cut to its buffer backs off to a whole UTF-8 character
  int markerCopyOffset =
      -1;  // >= 0: a placeholder's "+RF"/"+AB" also begins the column at this offset
  PlaceholderText placeholderText = {};
};

// The spec of a table from its record description, with `overrides` for
// everything but agentObj, function, recordSize and sysidOffset (those of
// `overrides` win when set).
template <class Rec>
FrameSpec standardSpec(FrameSpec overrides = {}) {
  using Traits = RecordTraits<Rec>;
  FrameSpec spec = overrides;
  if (!spec.agentObj) spec.agentObj = binding::Names<Rec>::agentClass.c_str();
  if (!spec.function) spec.function = Traits::functionModule;
  if (spec.recordSize == 0) spec.recordSize = Traits::recordSize;
  if (overrides.sysidOffset < 0) spec.sysidOffset = Traits::sysidOffset;
  return spec;
}

// The period-window tables: arguments "period_start" and "period_end"
// (17 bytes each) behind the origin node, filled from the history window,
// the situation window or the request's PERIODEND filters.
inline constexpr ArgSpec kPeriodStart{.name = "period_start", .width = 17};
inline constexpr ArgSpec kPeriodEnd{.name = "period_end", .width = 17};

template <class Rec>
FrameSpec periodSpec() {
  return standardSpec<Rec>({.args = {kPeriodStart, kPeriodEnd},
                            .scanFilters = true,
                            .periodStartArg = 0,
                            .periodEndArg = 1,
                            .periodFilter = true,
                            .emptyFilterKeeps = true});
}

// State of a table shared by all its requests.
struct TableState {
  std::mutex lock;
  long long lastSampleTime = 0;  // end of the table's last situation sample, 0 after any other
};

// What one sample knows while it runs. Hooks may read and change it.
struct Sample {
  plosk* request = nullptr;
  char* record = nullptr;  // the request's record buffer: origin node, then rows
  int sampleType = 0;      // 1: situation sample
  char situationName[256] = {};
  int intervalMs = 0;
  bool situation = false;
  bool first = true;      // the next called subnode gets "\" in a situation sample
  bool uadvisor = false;  // situation name begins "UADVISOR_"
  int rows = 0;           // function-module rows of this sample
  char args[kArgCount][kMaxArgWidth] = {};
  char originArg[kOriginWidth] = {};  // the origin node of a table without a walk (kOriginArg)
  // The subnode being processed.
  char name[kOriginWidth] = {};
  char padded[kOriginWidth] = {};  // name blank-padded, no terminator
  bool gotRow = false;
  // First argument of the subnode's calls; null: the origin node in the record.
  const char* origin = nullptr;
};

// Copies the value of `filter` into `buffer` of `width` bytes (terminator
// included): at most width - 1 bytes, ended right after them, so that the
// value replaces whatever the buffer held. With `wholeUtf8` a value that has
// to be cut loses the bytes of a character the cut would split. Returns the
// bytes copied, or -1 when the filter carries no value (null, negative
// length) and the buffer was left as it was.
int CopyFilterValue(const PWZ1_FILTERINFO& filter, char* buffer, int width, bool wholeUtf8);

// Bytes of `text` (of `length` bytes) that fit `limit` bytes: `length` when
// it fits, else `limit`, backed off to the start of a character the cut
// would split (at most three bytes).
int Utf8Fit(const char* text, int length, int limit);

// The 4-byte integer of an integer filter (read with memcpy); false when the
// filter carries fewer than 4 bytes.
bool FilterInteger(const PWZ1_FILTERINFO& filter, int* value);

// The frame of one request object. The agent template below binds it to a
// table's request class; tables change it through their FrameSpec and these hooks.
class Frame {
 public:
  Frame(const FrameSpec& spec, TableState& table, TRC1_BLOCK* trc)
      : spec_(spec), table_(table), trc_(trc) {}
  virtual ~Frame() = default;

  // The standard forms: historyType := IsHistoryRequest() with its trace;
  // the destructor form only traces.
  void TakeSampleConstructor(plosk& request);
  void TakeSampleDestructor();

  // One sample. `placeholder` is spec.recordSize bytes of the sample's own.
  void RunSample(plosk& request, char* record, char* placeholder);

  const FrameSpec& spec() const { return spec_; }
  int historyType = 0;
  char lastHistEnd[17] = "0000000000000000";

 protected:
  // Hands one row to the framework (the base's AddData(row, 1)).
  virtual unsigned AddRow(char* row) = 0;
  // Where the cursor unpacks the next row: the request's row array, so that
  // a row is not copied once more (null: the request's own row buffer).
  virtual char* RowSlot() = 0;
  // Hands the row unpacked at RowSlot() to the framework: AddRow without the
  // copy.
  virtual unsigned AddRowInPlace(char* slot) = 0;

  // --- hooks, in the order a sample reaches them ---
  // Right after the request's rows were cleared and its sample type read.
  virtual void BeginSample(Sample&) {}
  // Every filter read, after the mapped arguments were set from it.
  virtual void OnFilter(const PWZ1_FILTERINFO&, Sample&) {}
  // Once the filter scan is over (also when the table scans no filter).
  virtual void AfterFilters(Sample&) {}
  // After the period window (or where it would be) and before the walk.
  virtual void AfterWindow(Sample&) {}
  // After the marker was written into record[0] and the name follows it:
  // may replace the origin-node argument (e.g. "ALL", the bare name), in the
  // record or through Sample::origin (the record is still traced then).
  virtual void OriginArgument(Sample&) {}
  // true: make no call for this subnode (its placeholder still follows).
  virtual bool SkipCall(Sample&) { return false; }
  // Each row before it is delivered (may fill columns), and after.
  virtual void OnRow(char* /*row*/, Sample&) {}
  virtual void AfterRow(const char* /*row*/, Sample&) {}
  // After the standard placeholder columns were written.
  virtual void FillPlaceholder(char* /*row*/, Sample&) {}
  // After a subnode was processed: true ends the walk.
  virtual bool StopWalk(Sample&) { return false; }
  // Whether this sample's end becomes the table's situation time.
  virtual bool KeepsSituationTime(const Sample& s) { return s.sampleType == 1; }

  TRC1_BLOCK* trc() const { return trc_; }

 private:
  void scanFilters(Sample& s, unsigned flags);
  void copyFilterValue(Sample& s, int arg, const PWZ1_FILTERINFO& filter);
  void setWindow(Sample& s, unsigned flags);
  // Returns true when the walk is to end after this subnode.
  bool processSubnode(Sample& s, const char* name, unsigned flags, char* placeholder);
  void callFunction(Sample& s, unsigned flags);
  void deliverPlaceholder(Sample& s, char* placeholder);

  const FrameSpec& spec_;
  TableState& table_;
  TRC1_BLOCK* trc_;
};

// The trace block of a table's collection unit (qvnNNagt).
template <class Rec>
inline TRC1_BLOCK collectTrace{binding::Names<Rec>::collectUnit.c_str()};

// The frame bound to table request class Base (qvn_qvn<t>_base).
template <class Base>
class FrameAgent : public Base, public Frame {
 public:
  using Record = typename Base::Record;

  FrameAgent(RequestDetail* detail, ContextInfo* context, TableManager* manager,
             const FrameSpec& spec)
      : Base(detail, context, manager), Frame(spec, tableState(), &collectTrace<Record>) {}
  FrameAgent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : FrameAgent(detail, context, manager, plainSpec()) {}
  ~FrameAgent() override { TakeSampleDestructor(); }

  void TakeSampleConstructor() { Frame::TakeSampleConstructor(*this); }
  using Frame::TakeSampleDestructor;

  void TakeSample() override {
    Record placeholder;
    RunSample(*this, reinterpret_cast<char*>(&record_), reinterpret_cast<char*>(&placeholder));
  }

  // The table's plain spec: its own function module, no arguments.
  static const FrameSpec& plainSpec() {
    static const FrameSpec spec = standardSpec<Record>();
    return spec;
  }
  static TableState& tableState() {
    static TableState state;
    return state;
  }

 protected:
  unsigned AddRow(char* row) override { return this->AddData(reinterpret_cast<Record*>(row), 1); }
  char* RowSlot() override { return Base::RowSlot(); }
  unsigned AddRowInPlace(char* slot) override { return this->AddDataInPlace(slot); }

  Record record_{};  // the row buffer of every call of this request
};

// The frame of a period-window table without arguments of its own.
template <class Base>
class PeriodAgent : public FrameAgent<Base> {
 public:
  PeriodAgent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : FrameAgent<Base>(detail, context, manager, spec()) {}

  static const FrameSpec& spec() {
    static const FrameSpec s = periodSpec<typename Base::Record>();
    return s;
  }
};

}  // namespace qvn::collect
