/*
 * Loads message catalogs, keeps the open ones in a registry shared by all threads, and turns an
 * identifier with inserts into an operator message. tunmsom enters a catalog in the registry and
 * in a list of the calling thread; tunmswm picks one through that list, expands its text and
 * passes the result to the sink; tunmscm takes it out again. The registry lock covers only the
 * choice of a catalog: shared ownership keeps it alive while its text is used. A message is shown
 * even when no catalog or text is found, and only the return code tells the difference.
 */
#include "tunms.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fwfiles.h"
#include "internal.h"
#include "osk_time.h"
#include "osv1.h"
#include "thread_slot.h"

namespace qvn::fw {
namespace {

constexpr std::size_t kMaxIdLen = 32;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\0'))
    s.remove_suffix(1);
  return s;
}

bool IdChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Open catalogs by serial number.
struct Registry {
  std::mutex mu;
  // Starts at 1, while tunmsom clears a handle to serial 0, so a cleared handle matches no entry.
  unsigned long nextSerial = 1;
  // Ordered by serial, so the last entry is the catalog opened most recently; tunmswm relies on
  // this.
  std::map<unsigned long, std::shared_ptr<const MessageCatalog>> open;
};

Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

// Catalogs this thread opened and has not closed, newest last (a slot: the
// thread may end, see thread_slot.h).
thread_local ThreadSlot<std::vector<unsigned long>> t_openSlot;
// May still name catalogs that another thread has closed, since tunmscm cleans only the list of
// its own caller. Readers must look each serial up in the registry.
std::vector<unsigned long>& OpenedHere() { return t_openSlot.get(); }

// Operator-message sink.
using MessageSink = detail::RecordSink<OperatorMessage>;

MessageSink& Sink() {
  static auto* s = new MessageSink(1000);
  return *s;
}

void ConfigureFromEnv(MessageSink& s) {
  const char* v = OSV1_GetEnv("QVN_FW_MSGFILE");
  if (v == nullptr)
    s.target.SetKind(detail::LineTarget::Kind::Stderr);
  else
    s.target.SetPath(v);
}

void Show(OperatorMessage m) {
  auto& s = Sink();
  std::call_once(s.configured, [&] { ConfigureFromEnv(s); });
  s.Emit(std::move(m), [](const OperatorMessage& r, FwClock::time_point now) {
    return FormatReadableTime(now) + ' ' + detail::EscapeControls(r.id) + ' ' +
           detail::EscapeControls(r.text) + '\n';
  });
}

}  // namespace

// Reads one entry per line: an identifier in the first column, blanks, then the text. "AB1  File
// %1" gives "AB1" and "File %1". The first bad line ends the parse with its number, and no partial
// catalog is returned.
std::optional<MessageCatalog> MessageCatalog::Parse(std::string_view text, int* code,
                                                    std::string* error) {
  auto fail = [&](int line, const std::string& what) -> std::optional<MessageCatalog> {
    if (code != nullptr) *code = TUNMS_E_FORMAT;
    if (error != nullptr) *error = "line " + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  // A UTF-8 byte order mark would otherwise count as part of the first identifier and make it
  // invalid.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  MessageCatalog cat;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    line = TrimRight(line);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested before the column rule, so blank lines and comments may be indented while entries may
    // not.
    if (i == line.size() || line[i] == '#') continue;
    if (i != 0) return fail(lineNo, "an entry must start in the first column");
    std::size_t j = 0;
    while (j < line.size() && IdChar(line[j])) ++j;
    if (j == 0 || j > kMaxIdLen) return fail(lineNo, "bad message identifier");
    // The line is already trimmed on the right, so an identifier followed only by blanks ends here
    // too, and the text stored below is never empty.
    if (j == line.size()) return fail(lineNo, "message " + std::string(line) + " has no text");
    if (line[j] != ' ' && line[j] != '\t') return fail(lineNo, "bad message identifier");
    const std::string id(line.substr(0, j));
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (!cat.entries_.emplace(id, std::string(line.substr(j))).second)
      return fail(lineNo, "message " + id + " given twice");
  }
  if (code != nullptr) *code = TUNMS_OK;
  return cat;
}

// The code tells a file that cannot be read (TUNMS_E_OPEN) from one with a bad line
// (TUNMS_E_FORMAT, set by Parse).
std::optional<MessageCatalog> MessageCatalog::Load(const std::string& path, int* code,
                                                   std::string* error) {
  std::string text, why;
  if (!ReadInputFile(path, &text, &why)) {
    if (code != nullptr) *code = TUNMS_E_OPEN;
    if (error != nullptr) *error = "cannot open message catalog " + why;
    return std::nullopt;
  }
  auto cat = Parse(text, code, error);
  if (!cat && error != nullptr) *error = path + ": " + *error;
  return cat;
}

// Trailing blanks and NULs of the identifier are ignored. The result points into the catalog and
// is valid only as long as that lives.
const std::string* MessageCatalog::Find(std::string_view identifier) const {
  identifier = TrimRight(identifier);
  auto it = entries_.find(identifier);
  return it == entries_.end() ? nullptr : &it->second;
}

// Replaces %1 to %9 by the inserts and %% by one percent sign; a missing insert leaves nothing and
// any other % stays. With the single insert "3", "%1 of %2%% %x" becomes "3 of % %x". Only one
// digit counts, so "%12" is insert 1 followed by "2". Inserted text is not scanned again.
std::string ExpandCatalogText(std::string_view text, const std::vector<std::string>& inserts) {
  std::string out;
  out.reserve(text.size() + 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size()) {
      const char d = text[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (d >= '1' && d <= '9') {
        const std::size_t k = static_cast<std::size_t>(d - '1');
        if (k < inserts.size()) out += inserts[k];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::vector<OperatorMessage> RecentMessages(std::uint64_t afterSeq, std::size_t max) {
  return Sink().Since(afterSeq, max);
}

int AddMessageObserver(MessageObserver observer) {
  return Sink().observers.Add(std::move(observer));
}

void RemoveMessageObserver(int id) { Sink().observers.Remove(id); }

// No path means standard error. The empty once call keeps a later first message from applying the
// environment over this choice.
void SetMessageFile(const std::optional<std::string>& path) {
  auto& s = Sink();
  std::call_once(s.configured, [] {});
  if (path)
    s.target.SetPath(*path);
  else
    s.target.SetKind(detail::LineTarget::Kind::Stderr);
}

namespace detail {
void ReloadMessageSettings() {
  auto& s = Sink();
  std::call_once(s.configured, [] {});
  ConfigureFromEnv(s);
}
}  // namespace detail

}  // namespace qvn::fw

using namespace qvn::fw;

int tunmsom(const char* path, int pathlen, TUNMS_HANDLE* handle) {
  // Cleared first, so the caller holds no usable handle after a failure.
  if (handle != nullptr) *handle = TUNMS_HANDLE{nullptr, 0};
  if (path == nullptr || handle == nullptr) return TUNMS_E_ARG;
  // A negative length means the path ends at its NUL; otherwise at most pathlen bytes are read,
  // fewer if a NUL comes earlier.
  const std::size_t len =
      pathlen < 0 ? std::strlen(path) : strnlen(path, static_cast<std::size_t>(pathlen));
  if (len == 0) return TUNMS_E_OPEN;
  int code = TUNMS_OK;
  // The file is read before the registry is locked, so other threads can go on with their messages
  // meanwhile.
  auto cat = MessageCatalog::Load(std::string(path, len), &code);
  if (!cat) return code;
  auto shared = std::make_shared<const MessageCatalog>(std::move(*cat));
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  const unsigned long serial = r.nextSerial++;
  // Must be taken before `shared` is moved into the registry, which leaves it null.
  handle->catalog = const_cast<MessageCatalog*>(shared.get());
  handle->serial = serial;
  r.open.emplace(serial, std::move(shared));
  OpenedHere().push_back(serial);
  return TUNMS_OK;
}

int tunmscm(TUNMS_HANDLE handle) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.open.find(handle.serial);
  // Serial and pointer must both match, so closing a handle twice gives TUNMS_E_HANDLE.
  if (it == r.open.end() || it->second.get() != handle.catalog) return TUNMS_E_HANDLE;
  r.open.erase(it);
  std::vector<unsigned long>& opened = OpenedHere();
  opened.erase(std::remove(opened.begin(), opened.end(), handle.serial), opened.end());
  return TUNMS_OK;
}

int tunmswm(const char* identifier, int n, ...) {
  if (identifier == nullptr) return TUNMS_E_ARG;
  // Catalog texts can name nine inserts at most; arguments beyond them are not read. The caller
  // must pass at least n strings, and a null one counts as empty.
  n = std::clamp(n, 0, 9);
  std::vector<std::string> inserts;
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n; ++i) {
    const char* p = va_arg(ap, const char*);
    inserts.emplace_back(p != nullptr ? p : "");
  }
  va_end(ap);

  std::shared_ptr<const MessageCatalog> cat;
  {
    auto& r = Reg();
    std::lock_guard<std::mutex> lk(r.mu);
    const std::vector<unsigned long>& opened = OpenedHere();
    // The newest catalog this thread opened and that is still open comes first.
    for (auto it = opened.rbegin(); it != opened.rend() && !cat; ++it) {
      auto f = r.open.find(*it);
      if (f != r.open.end()) cat = f->second;
    }
    // Otherwise the newest one of the whole process: with 4 and 7 open, 7.
    if (!cat && !r.open.empty()) cat = r.open.rbegin()->second;
  }

  OperatorMessage m;
  std::string_view id(identifier);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
  m.id = std::string(id);
  m.inserts = inserts;
  // The lock is released by now; `cat` shares ownership, so the text stays valid even if another
  // thread closes the catalog.
  const std::string* text = cat ? cat->Find(m.id) : nullptr;
  int rc = TUNMS_OK;
  if (text != nullptr) {
    m.found = true;
    m.text = ExpandCatalogText(*text, inserts);
  } else {
    // No text for it: the operator still sees the identifier and the inserts.
    rc = cat ? TUNMS_E_NOTFOUND : TUNMS_E_NOCATALOG;
    for (const auto& s : inserts) {
      if (!m.text.empty()) m.text += ' ';
      m.text += s;
    }
  }
  // Catalog texts hold no line feed, but inserts may; m.inserts keeps them unchanged.
  for (char& c : m.text)
    if (c == '\n' || c == '\r') c = ' ';
  Show(std::move(m));
  return rc;
}
