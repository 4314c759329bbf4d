/*
 * Carries one simulated call from lookup to answer. The registry hands out the spec for a function
 * name, and its handler works on a CallContext that holds the caller's parameters and tables and
 * collects exported values, rows and the outcome. Rows are kept as one byte string of fixed-width
 * records, which packRecord() can produce from aligned structs. The registry is shared between
 * connections and locked; a CallContext has no lock and belongs to a single call.
 */
#include "functions.h"

#include "qvn_records.h"
#include "sapsim.h"
#include "wire.h"

#include <cstring>
#include <mutex>

namespace qvn::sapsim {

std::string Value::text() const {
  size_t nul = bytes.find('\0');
  return nul == std::string::npos ? bytes : bytes.substr(0, nul);
}

// Fewer than 4 bytes give 0, and `kind` is not looked at; number() checks both first.
int32_t Value::toInt() const { return bytes.size() >= 4 ? wire::getLE32(bytes.data()) : 0; }

void Rows::add(const void* row, size_t length) {
  // The first row fixes the width of an empty table. With a width of 10, a later row of 7 bytes
  // gains 3 NULs and one of 12 loses its last 2.
  if (width == 0 && count == 0) width = static_cast<uint32_t>(length);
  size_t n = std::min<size_t>(length, width);
  data.append(static_cast<const char*>(row), n);
  data.append(width - n, '\0');
  ++count;
}

std::string_view Rows::row(uint32_t i) const {
  // The view points into `data`, so the next add() or clear() can invalidate it.
  if (i >= count) return {};
  return std::string_view(data).substr(static_cast<size_t>(i) * width, width);
}

CallContext::CallContext(SapSim& sim, std::string function, Caller caller,
                         std::vector<Value> params,
                         std::vector<std::pair<std::string, uint32_t>> wanted,
                         std::vector<Rows> tables)
    : sim_(sim),
      function_(std::move(function)),
      caller_(std::move(caller)),
      params_(std::move(params)),
      wanted_(std::move(wanted)),
      tables_(std::move(tables)) {}

const SystemConfig& CallContext::system() const { return sim_.config(); }

const Value* CallContext::param(std::string_view name) const {
  for (const auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

std::string CallContext::text(std::string_view name, const std::string& dflt) const {
  const Value* p = param(name);
  return p ? p->text() : dflt;
}

std::optional<int32_t> CallContext::number(std::string_view name) const {
  const Value* p = param(name);
  // A CHAR value gives nullopt even when its text consists of digits.
  if (!p || !p->isInt()) return std::nullopt;
  return p->toInt();
}

bool CallContext::wants(std::string_view name) const { return wantedLength(name) > 0; }

uint32_t CallContext::wantedLength(std::string_view name) const {
  for (const auto& [n, len] : wanted_)
    if (n == name) return len;
  return 0;
}

// Stored whether or not the caller wants the value; setting a name again replaces it.
void CallContext::setText(const std::string& name, const std::string& text) {
  exports_[name] = text;
}

void CallContext::setInt(const std::string& name, int32_t v) {
  std::string b(4, '\0');
  wire::putLE32(b.data(), v);
  exports_[name] = b;
}

void CallContext::setBytes(const std::string& name, std::string bytes) {
  exports_[name] = std::move(bytes);
}

Rows* CallContext::table(std::string_view name) {
  for (auto& t : tables_)
    if (t.name == name) return &t;
  return nullptr;
}

Rows& CallContext::resultTable() {
  // The table is added only when there is none, so repeated calls return the same one.
  if (tables_.empty()) {
    Rows r;
    r.name = "ORQ_RESULT";
    tables_.push_back(r);
  }
  return tables_.front();
}

void CallContext::fail(int rc, const std::string& exception, const std::string& message) {
  // Codes outside 1 to 3 become 1, so fail(0, ...) still fails the call.
  rc_ = (rc >= 1 && rc <= 3) ? rc : 1;
  exception_ = exception;
  message_ = message;
}

void FunctionRegistry::add(FunctionSpec spec) {
  std::unique_lock g(m_);
  std::string name = spec.name;
  specs_[name] = std::move(spec);
}

// Returns a copy, so the handler runs without the lock and add() may replace the entry meanwhile.
std::optional<FunctionSpec> FunctionRegistry::find(std::string_view name) const {
  std::shared_lock g(m_);
  auto it = specs_.find(name);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::vector<FunctionSpec> FunctionRegistry::all() const {
  std::shared_lock g(m_);
  std::vector<FunctionSpec> out;
  for (const auto& [n, s] : specs_) out.push_back(s);
  return out;
}

std::string packRecord(const qvn::RecordDesc& record, const void* aligned) {
  std::string out;
  out.reserve(static_cast<size_t>(record.structureLength));
  const char* src = static_cast<const char*>(aligned);
  for (const auto& c : record.columnList()) {
    if (c.type == qvn::COL_INT) {
      int v;
      // Reads from the struct's own offset, which may follow alignment padding: an INT after a
      // 3-byte CHAR sits at offset 4 there, but at 3 in the packed row.
      std::memcpy(&v, src + c.offset, 4);
      char b[4];
      wire::putLE32(b, v);
      out.append(b, 4);
    } else {
      out.append(src + c.offset, static_cast<size_t>(c.size));
    }
  }
  return out;
}

}  // namespace qvn::sapsim
