// The framework's trace service.
//
// Trace control blocks
//   Each traced operation owns a static TRC1_BLOCK naming its unit (the name
//   the flag settings use, e.g. "orq_data") and, optionally, the operation:
//
//     static TRC1_BLOCK trc{"orq_data", "orq_data"};
//     unsigned flags = TRC1_Flags(&trc);            // once on entry
//     if (flags & 0x40) TRC1_Event(&trc, TRC1_POS, TRC1_ENTRY);
//     if (flags & 0x01) TRC1_Printf(&trc, TRC1_POS, "row %d", n);
//
//   A block caches the unit's flag mask together with the settings generation
//   it was read under. Every change of the settings increments the generation;
//   a block whose generation differs is stale, and TRC1_Flags then calls
//   TRC1_Sync, which re-reads the mask. So a change made while the process
//   runs (qvn::fw::SetTraceFlags, called by the client) reaches every block at
//   its next entry.
//
// Flag settings: environment variable QVN_FW_TRACE, read by OSV1_Main or at
// first use. Syntax: entries separated by "," ";" or blanks, each
//     <unit>=<mask>
//   <unit> is a unit name, "*" (every unit) or a prefix ending in "*"
//   ("qvn*"); <mask> is a number in C syntax (0x1ff, 511, 0777).
//   An exact name beats a prefix, a longer prefix beats a shorter one, "*" is
//   the fallback. Later entries replace earlier ones for the same pattern.
//   Example: QVN_FW_TRACE="orq_data=0x1ff,*=0x80".
//   Unset: "*=0x180" (error lines). Malformed entries are skipped and reported
//   once on standard error; the well-formed ones still apply.
//
// Output: one whole line per trace line,
//   "YYYY-MM-DD HH:MM:SS.mmm [<thread>] <unit>[.<operation>](<line>) <text>"
// to the trace file: environment variable QVN_FW_TRACEFILE; unset gives
// "qvnagent.trc" in the agent's directory (QVN_AGENTPATH) or, when that is
// not set either, no file; "-" standard output, "" no file.
// TRC1_Printf drops one trailing line break of its text; a text with line
// breaks inside becomes several lines, written together. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TRC1_BLOCK {
  constexpr explicit TRC1_BLOCK(const char* unitName, const char* operationName = nullptr)
      : unit(unitName), operation(operationName) {}
  TRC1_BLOCK(const TRC1_BLOCK&) = delete;
  TRC1_BLOCK& operator=(const TRC1_BLOCK&) = delete;

  const char* const unit;       // name the flag settings refer to
  const char* const operation;  // shown in trace lines; may be null
  // Cached mask (low 32 bits) and the settings generation it was read under
  // (high 32 bits; 0 = never synced), kept in one word so they always match.
  std::atomic<std::uint64_t> state{0};
};

// Source position argument of the trace calls.
#define TRC1_POS __LINE__

// Kinds of TRC1_Event.
enum : int {
  TRC1_ENTRY = 0,        // "Entry"
  TRC1_EXIT_RESULT = 1,  // "Exit, result <n>"
  TRC1_EXIT = 2,         // "Exit"
};

// Current settings generation (starts at 1, so a fresh block is stale).
unsigned TRC1_Generation();

// Re-reads the block's flag mask from the settings, records the generation,
// and returns the mask. Registers the unit name for qvn::fw::TraceUnits().
unsigned TRC1_Sync(TRC1_BLOCK* block);

// The block's flag mask, synced first when the block is stale.
inline unsigned TRC1_Flags(TRC1_BLOCK* block) {
  const std::uint64_t s = block->state.load(std::memory_order_acquire);
  if (static_cast<unsigned>(s >> 32) != TRC1_Generation()) return TRC1_Sync(block);
  return static_cast<unsigned>(s);
}

// Entry/exit line at `line`. `result` is shown for TRC1_EXIT_RESULT only.
void TRC1_Event(TRC1_BLOCK* block, int line, int kind, long result = 0);

// One formatted trace line. Writes whether or not a flag is set: the caller
// tests the flags.
void TRC1_Printf(TRC1_BLOCK* block, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Hex dump of `len` bytes at `data`: an optional title line, then one line per
// 16 bytes "  +0000  41 42 43 ...  |ABC...|" (non-printable bytes as '.').
// All lines of one dump are written together. `title` may be null.
void TRC1_Dump(TRC1_BLOCK* block, int line, const void* data, int len, const char* title);

namespace qvn::fw {

// Replaces the whole flag settings with `spec` (syntax above). Returns false
// and fills *error when an entry is malformed (the others still apply).
bool SetTraceSpec(std::string_view spec, std::string* error = nullptr);
// Sets the mask of one pattern (a unit name, "*" or "prefix*") and keeps the
// other entries.
void SetTraceFlags(std::string_view unit, unsigned mask);
// Effective mask of a unit under the current settings.
unsigned GetTraceFlags(std::string_view unit);
// Current settings in the QVN_FW_TRACE syntax.
std::string TraceSpec();
// Units whose blocks have synced so far, with their effective masks, by name.
std::vector<std::pair<std::string, unsigned>> TraceUnits();

struct TraceRecord {
  std::uint64_t seq = 0;
  std::string timestamp;  // 16-character framework time stamp
  std::string unit;
  std::string operation;  // "" when the block names none
  int line = 0;
  unsigned long thread = 0;
  std::string text;  // one line, no line break
};

using TraceObserver = std::function<void(const TraceRecord&)>;
// Observers see every trace line as it is written (on the writing thread).
// They must not write trace lines themselves. Returns the observer's id.
int AddTraceObserver(TraceObserver observer);
// After this returns the observer is not running and will not run again.
void RemoveTraceObserver(int id);
// The last trace lines (up to 2000) with seq > afterSeq, oldest first.
std::vector<TraceRecord> RecentTrace(std::uint64_t afterSeq = 0, std::size_t max = 2000);

// Overrides the trace file ("-" stdout, "" none).
void SetTraceFile(const std::string& path);
std::string TraceFilePath();

// Writes `line` and a line break to standard output as one write, so lines of
// concurrent callers never mix. (logmsg's echo of "E" and "T" lines uses it.)
void WriteStdoutLine(std::string_view line);

}  // namespace qvn::fw
