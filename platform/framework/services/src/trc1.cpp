/*
 * Keeps a table of flag masks by unit name and turns trace calls into stamped lines for a ring of
 * recent records, a file and observers. The table is first filled from the environment and can be
 * replaced or changed later; each change raises a generation number. TRC1_Sync copies a unit's
 * mask into its block together with that generation, so a block can tell when its copy is out of
 * date. TRC1_Event, TRC1_Printf and TRC1_Dump do not look at the mask: they format their text and
 * hand it to Emit, which writes it in any case. Flags and sink have separate locks and are
 * configured separately, each at its first use.
 */
#include "trc1.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal.h"
#include "osk_time.h"
#include "osv1.h"

namespace qvn::fw {
namespace {

// Taken when QVN_FW_TRACE is not set; it has the same syntax as the variable and goes through
// ParseSpec too. The pattern "*" has an empty prefix and so matches each unit.
constexpr const char* kDefaultTraceSpec = "*=0x180";

struct Pattern {
  std::string pattern;  // "name", "*" or "prefix*"
  unsigned mask;
};

// Flag settings. `generation` changes with every change of `patterns`.
struct TraceSettings {
  std::mutex mu;
  std::vector<Pattern> patterns;  // in the order given; one entry per pattern
  // Names of the units that have called TRC1_Sync, for TraceUnits. The transparent comparison lets
  // a string_view be looked up without building a string.
  std::set<std::string, std::less<>> units;
  std::once_flag loaded;
};

// Kept outside the settings so that TRC1_Generation can read it without taking their lock.
std::atomic<unsigned> g_generation{1};

// Allocated once and never destroyed, so code that still traces while static objects are being
// destroyed finds it intact.
TraceSettings& Settings() {
  static auto* s = new TraceSettings;
  return *s;
}

// The caller holds the settings' mutex: load and store are two steps, and two unlocked callers
// could end up with the same number. After 0xffffffff comes 1.
void BumpGeneration() {
  unsigned next = g_generation.load() + 1;
  if (next == 0) next = 1;  // 0 marks a block that never synced
  g_generation.store(next, std::memory_order_release);
}

// The caller holds s.mu and raises the generation afterwards. A known pattern keeps its place and
// only gets the new mask, which keeps one entry per pattern.
void SetPatternLocked(TraceSettings& s, std::string_view pattern, unsigned mask) {
  for (auto& p : s.patterns) {
    if (p.pattern == pattern) {
      p.mask = mask;
      return;
    }
  }
  s.patterns.push_back({std::string(pattern), mask});
}

// The caller holds s.mu. An exact name beats any prefix, and among prefixes the longest wins,
// whatever the order of the entries. With "abc=4,*=1,ab*=2" the unit "abc" gets 4, "abd" gets 2
// and "x" gets 1. Without a match the mask is 0.
unsigned LookupLocked(const TraceSettings& s, std::string_view unit) {
  const Pattern* best = nullptr;
  std::size_t bestLen = 0;
  bool bestExact = false;
  for (const auto& p : s.patterns) {
    const std::string& pat = p.pattern;
    if (pat.back() == '*') {
      const std::string_view prefix(pat.data(), pat.size() - 1);
      if (unit.substr(0, prefix.size()) == prefix && !bestExact &&
          (best == nullptr || prefix.size() >= bestLen)) {
        best = &p;
        bestLen = prefix.size();
      }
    } else if (pat == unit) {
      best = &p;
      bestExact = true;
    }
  }
  return best != nullptr ? best->mask : 0u;
}

// A star is accepted only as the last character. Separators and '=' are refused, since they would
// split the entry differently when the output of TraceSpec is parsed again. The cast to unsigned
// char matters because isalnum is undefined for negative values.
bool ValidPattern(std::string_view pat) {
  if (pat.empty()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pat[i]);
    if (c == '*') {
      if (i + 1 != pat.size()) return false;
    } else if (!std::isalnum(c) && c != '_' && c != '.' && c != '-' && c != ':') {
      return false;
    }
  }
  return true;
}

// Parses `spec` into `out`; returns the malformed entries as text.
std::string ParseSpec(std::string_view spec, std::vector<Pattern>& out) {
  std::string bad;
  std::size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() &&
           (spec[i] == ',' || spec[i] == ';' || std::isspace(static_cast<unsigned char>(spec[i]))))
      ++i;
    std::size_t j = i;
    while (j < spec.size() && spec[j] != ',' && spec[j] != ';' &&
           !std::isspace(static_cast<unsigned char>(spec[j])))
      ++j;
    // Only separators were left, as after a trailing comma; this is no malformed entry.
    if (j == i) break;
    const std::string_view entry = spec.substr(i, j - i);
    i = j;
    const auto eq = entry.find('=');
    bool ok = false;
    if (eq != std::string_view::npos) {
      const std::string_view pat = entry.substr(0, eq);
      const std::string value(entry.substr(eq + 1));
      char* end = nullptr;
      errno = 0;
      // Base 0 takes the notation from the text: "0x10" is 16, "010" is 8 and "10" is 10.
      const unsigned long mask = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 0);
      // strtoul would accept a minus sign and wrap the number round, so the sign is refused
      // beforehand. `*end` catches trailing text as in "1x", errno a value too large for unsigned
      // long, and the last test one that fits a 64-bit long but not the mask.
      if (ValidPattern(pat) && !value.empty() && value[0] != '-' && end != nullptr &&
          *end == '\0' && errno == 0 && mask <= 0xffffffffUL) {
        bool replaced = false;
        // The last mask given for a pattern wins, at the place of the first: "a=1,b=2,a=3" yields
        // a=3, b=2.
        for (auto& p : out) {
          if (p.pattern == pat) {
            p.mask = static_cast<unsigned>(mask);
            replaced = true;
          }
        }
        if (!replaced) out.push_back({std::string(pat), static_cast<unsigned>(mask)});
        ok = true;
      }
    }
    if (!ok) {
      if (!bad.empty()) bad += ", ";
      bad += '"';
      bad += entry;
      bad += '"';
    }
  }
  return bad;
}

// Replaces the whole table, including masks set through SetTraceFlags. The text is parsed before
// the lock is taken; malformed entries are reported and the others still apply.
void LoadFromEnv(TraceSettings& s) {
  const char* spec = OSV1_GetEnv("QVN_FW_TRACE", kDefaultTraceSpec);
  std::vector<Pattern> patterns;
  const std::string bad = ParseSpec(spec, patterns);
  if (!bad.empty())
    std::fprintf(stderr, "framework: QVN_FW_TRACE: malformed entries skipped: %s\n", bad.c_str());
  std::lock_guard<std::mutex> lk(s.mu);
  s.patterns = std::move(patterns);
  BumpGeneration();
}

TraceSettings& Loaded() {
  auto& s = Settings();
  std::call_once(s.loaded, [&] { LoadFromEnv(s); });
  return s;
}

// Trace lines: ring, file and observers.
using TraceSink = detail::RecordSink<TraceRecord>;

TraceSink& Sink() {
  static auto* s = new TraceSink(2000);
  return *s;
}

void ConfigureSinkFromEnv(TraceSink& s) {
  // Unset: the agent's own directory, or no file; never the working
  // directory of whoever runs a program of the system.
  const char* path = OSV1_GetEnv("QVN_FW_TRACEFILE");
  s.target.SetPath(path != nullptr ? std::string(path) : AgentDirectoryFile("qvnagent.trc"));
}

// Writes the lines of `text` (split at line breaks) as one block.
void Emit(TRC1_BLOCK* block, int line, std::string_view text) {
  auto& s = Sink();
  std::call_once(s.configured, [&] { ConfigureSinkFromEnv(s); });
  const char* unit = block != nullptr && block->unit != nullptr ? block->unit : "?";
  const char* op = block != nullptr && block->operation != nullptr ? block->operation : "";
  const unsigned long tid = detail::ThreadId();

  // Each piece becomes a record of its own. "a\n\nb" gives three, the middle one empty, and an
  // empty text still gives one.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    pieces.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::vector<TraceRecord> records;
  records.reserve(pieces.size());
  {
    // Held for the whole block, so its lines stay together in the file and their sequence numbers
    // follow each other. The time is taken under the lock as well, once for all lines.
    std::lock_guard<std::mutex> lk(s.mu);
    const auto now = Now();
    const std::string stamp = FormatTimeStamp(now);
    std::string prefix = FormatReadableTime(now);
    char head[64];
    std::snprintf(head, sizeof head, " [%lu] ", tid);
    prefix += head;
    prefix += unit;
    if (*op != '\0') {
      prefix += '.';
      prefix += op;
    }
    std::snprintf(head, sizeof head, "(%d) ", line);
    prefix += head;
    std::string out;
    for (auto piece : pieces) {
      // The record keeps the text as it was passed; control characters are escaped only in the
      // line for the file.
      TraceRecord r;
      r.seq = ++s.seq;
      r.timestamp = stamp;
      r.unit = unit;
      r.operation = op;
      r.line = line;
      r.thread = tid;
      r.text = std::string(piece);
      out += prefix;
      out += detail::EscapeControls(piece);
      out += '\n';
      s.recent.Push(r);
      records.push_back(std::move(r));
    }
    s.target.Write(out);
  }
  // Observers run after s.mu is released, so one that traces itself does not lock it a second
  // time. Blocks of different threads may therefore reach them out of sequence order.
  for (const auto& r : records) s.observers.Notify(r);
}

}  // namespace

// The well-formed entries replace the table even when false is returned. Loading the environment
// first keeps a later first use from overwriting what is set here.
bool SetTraceSpec(std::string_view spec, std::string* error) {
  auto& s = Loaded();
  std::vector<Pattern> patterns;
  const std::string bad = ParseSpec(spec, patterns);
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.patterns = std::move(patterns);
    BumpGeneration();
  }
  if (!bad.empty()) {
    if (error != nullptr) *error = "malformed trace entries: " + bad;
    return false;
  }
  return true;
}

// The name is stored as a pattern, so "ab*" sets a whole group of units.
void SetTraceFlags(std::string_view unit, unsigned mask) {
  auto& s = Loaded();
  std::lock_guard<std::mutex> lk(s.mu);
  SetPatternLocked(s, unit, mask);
  BumpGeneration();
}

unsigned GetTraceFlags(std::string_view unit) {
  auto& s = Loaded();
  std::lock_guard<std::mutex> lk(s.mu);
  return LookupLocked(s, unit);
}

std::string TraceSpec() {
  auto& s = Loaded();
  std::lock_guard<std::mutex> lk(s.mu);
  std::string out;
  for (const auto& p : s.patterns) {
    if (!out.empty()) out += ',';
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", p.mask);
    out += p.pattern;
    out += '=';
    out += buf;
  }
  return out;
}

std::vector<std::pair<std::string, unsigned>> TraceUnits() {
  auto& s = Loaded();
  std::lock_guard<std::mutex> lk(s.mu);
  std::vector<std::pair<std::string, unsigned>> out;
  for (const auto& u : s.units) out.emplace_back(u, LookupLocked(s, u));
  return out;
}

int AddTraceObserver(TraceObserver observer) { return Sink().observers.Add(std::move(observer)); }

void RemoveTraceObserver(int id) { Sink().observers.Remove(id); }

std::vector<TraceRecord> RecentTrace(std::uint64_t afterSeq, std::size_t max) {
  return Sink().Since(afterSeq, max);
}

// Using up the once flag with an empty call keeps the first trace line from putting the path of
// the environment back.
void SetTraceFile(const std::string& path) {
  auto& s = Sink();
  std::call_once(s.configured, [] {});
  s.target.SetPath(path);
}

std::string TraceFilePath() {
  auto& s = Sink();
  std::call_once(s.configured, [&] { ConfigureSinkFromEnv(s); });
  return s.target.Describe();
}

void WriteStdoutLine(std::string_view line) {
  static std::mutex mu;
  std::string out(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

namespace detail {
void ReloadTraceSettings() {
  auto& s = Settings();
  bool first = false;
  // If this call does the first load, `first` prevents a second one, which would also report
  // malformed entries twice.
  std::call_once(s.loaded, [&] {
    LoadFromEnv(s);
    first = true;
  });
  if (!first) LoadFromEnv(s);
  auto& sink = Sink();
  // Marks the sink as configured, then reads the environment in any case; a path given to
  // SetTraceFile is replaced.
  std::call_once(sink.configured, [] {});
  ConfigureSinkFromEnv(sink);
}
}  // namespace detail

}  // namespace qvn::fw

using namespace qvn::fw;

unsigned TRC1_Generation() { return g_generation.load(std::memory_order_acquire); }

// Registers the unit and refreshes the block's copy of its mask. Generation 3 with mask 0x180 is
// stored as 0x0000000300000180. A null block gets 0, no flags.
unsigned TRC1_Sync(TRC1_BLOCK* block) {
  if (block == nullptr) return 0;
  auto& s = Loaded();
  unsigned mask;
  unsigned gen;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    const char* unit = block->unit != nullptr ? block->unit : "";
    if (s.units.find(std::string_view(unit)) == s.units.end()) s.units.emplace(unit);
    mask = LookupLocked(s, unit);
    // Read under the same lock as the mask, so the two belong together. If the table changes right
    // after, the block holds the older generation and is seen to be out of date.
    gen = g_generation.load(std::memory_order_acquire);
  }
  block->state.store((static_cast<std::uint64_t>(gen) << 32) | mask, std::memory_order_release);
  return mask;
}

void TRC1_Event(TRC1_BLOCK* block, int line, int kind, long result) {
  char text[64];
  switch (kind) {
    case TRC1_ENTRY:
      std::snprintf(text, sizeof text, "Entry");
      break;
    case TRC1_EXIT:
      std::snprintf(text, sizeof text, "Exit");
      break;
    case TRC1_EXIT_RESULT:
      std::snprintf(text, sizeof text, "Exit, result %ld", result);
      break;
    default:
      std::snprintf(text, sizeof text, "Event %d", kind);
      break;
  }
  Emit(block, line, text);
}

void TRC1_Printf(TRC1_BLOCK* block, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = detail::VFormat(format, ap);
  va_end(ap);
  // Callers often end their format with "\n": one trailing line break does not
  // make an extra empty line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  Emit(block, line, text);
}

// Builds the title and one row per 16 bytes as a single text, so Emit keeps the dump together. The
// bytes 41 0a 42 give "+0000", "41 0a 42", padding and "|A.B|".
void TRC1_Dump(TRC1_BLOCK* block, int line, const void* data, int len, const char* title) {
  std::string text;
  if (title != nullptr) text = title;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr || len <= 0) {
    if (!text.empty()) text += '\n';
    text += "  (no data)";
    Emit(block, line, text);
    return;
  }
  static const char hex[] = "0123456789abcdef";
  for (int off = 0; off < len; off += 16) {
    if (!text.empty()) text += '\n';
    char head[16];
    std::snprintf(head, sizeof head, "  +%04x  ", static_cast<unsigned>(off));
    text += head;
    std::string chars;
    for (int i = 0; i < 16; ++i) {
      if (off + i < len) {
        const unsigned char c = bytes[off + i];
        text += hex[c >> 4];
        text += hex[c & 15];
        text += ' ';
        chars += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
      } else {
        // Fills up a short last row so that its character column starts below the others.
        text += "   ";
      }
    }
    text += " |";
    text += chars;
    text += '|';
  }
  Emit(block, line, text);
}
