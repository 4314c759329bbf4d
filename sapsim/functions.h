// Function-module registry of the simulated SAP system.
//
// Every function module the simulator serves is one FunctionSpec, registered
// by name before (or while) the simulator runs:
//
//     sim.functions().add({
//         .name = "/VANTOR/ORQ_JOBS",
//         .imports = {"ORQ_ORIGIN", "ORQ_START", "ORQ_END"},   // metadata "I" rows
//         .resultTable = "ORQ_JOBS",                           // metadata "T" row
//         .record = &qvn::RecordTraits<qvn_qvnjobs_data_t>::desc().record,
//         .handler = [](CallContext& ctx) {
//           std::string origin = ctx.text("ORQ_ORIGIN");
//           auto& rows = ctx.resultTable();
//           rows.add(packedRowBytes);          // one packed row per call
//         }});
//
// The handler runs on the connection's thread, once per RfcCallReceive. It
// sees the caller's exporting parameters (the function module's import
// parameters) decoded: `text()` for CHAR values, `number()` for 4-byte INT
// values (names beginning "ORQ_NUMBER" or "ORQ_TIMEZONE" arrive as INT), and
// the logged-on user, client, language and application server. It answers
// by:
//   - adding packed rows to tables: `resultTable()` is the first table the
//     caller passed (the result table of the agent's calls), `table(name)`
//     any table by name (tables are in/out: they start with the caller's rows);
//     a row is the record's columns back to back (INT as 4 little-endian
//     bytes, see packRecord()), exactly structureLength bytes;
//   - setting values the caller imports: `setText()`, `setInt()`, `setBytes()`;
//   - or failing: `fail(1|2|3, exceptionName, message)` (1 = RFC_FAILURE,
//     2 = RFC_EXCEPTION, 3 = RFC_SYS_EXCEPTION with the exception name).
// A handler that throws fails the call with rc 1. Handlers must be
// thread-safe: several connections call them at once. Faults injected through
// the control interface (slow, hang, fail, drop, library exceptions) are
// applied around the handler; a handler does not see them.
//
// The metadata function "/VANTOR/ORQ_FUNC_PARMS" is generated from the
// registry and from the table descriptions of qvn_records: every one of the
// 45 table function modules is listed (with its columns and structure length)
// whether or not a handler is registered; `imports` and `resultTable` of a
// registered spec replace the defaults (no import parameters, result table
// "ORQ_RESULT"). Import-parameter names must respect the agent's typing rule:
// names beginning "ORQ_NUMBER" or "ORQ_TIMEZONE" are sent as INT, all others
// as CHAR, "ORQ_LOGON*" receives the 594-byte logon record.
//
// To add function modules to the `sapsim` program, write a registration
// function `void registerXyz(SapSim&)` in its own file and call it from
// registerAllFunctions() in sapsim/modules.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {
struct RecordDesc;
}

namespace qvn::sapsim {

class SapSim;
struct AppServer;
struct SystemConfig;

// A value received from or sent to the caller.
struct Value {
  std::string name;
  uint8_t kind = 0;  // wire kind: 0 CHAR, 8 INT, 1 structure
  std::string bytes;

  // CHAR text: the bytes up to the first NUL.
  std::string text() const;
  bool isInt() const { return kind == 8 && bytes.size() == 4; }
  int32_t toInt() const;
};

// One table of a call: packed rows of a fixed width.
struct Rows {
  std::string name;
  uint8_t kind = 0;    // as the caller sent it
  uint32_t width = 0;  // bytes per row; set by the first add() when 0
  uint32_t count = 0;
  std::string data;  // count * width bytes

  // Appends one row, cut or zero-filled to `width`.
  void add(const void* row, size_t length);
  void add(std::string_view row) { add(row.data(), row.size()); }
  std::string_view row(uint32_t i) const;  // from 0
  void clear() { data.clear(), count = 0; }
};

// The caller of the call in progress.
struct Caller {
  std::string user, client, language, program;
  const AppServer* server = nullptr;
  uint64_t connection = 0;  // connection id in the journal and the control interface
};

class CallContext {
 public:
  CallContext(SapSim& sim, std::string function, Caller caller, std::vector<Value> params,
              std::vector<std::pair<std::string, uint32_t>> wanted, std::vector<Rows> tables);

  const std::string& function() const { return function_; }
  const Caller& caller() const { return caller_; }
  const SystemConfig& system() const;
  SapSim& sim() { return sim_; }

  // Import parameters (the caller's exporting parameters).
  const std::vector<Value>& params() const { return params_; }
  const Value* param(std::string_view name) const;
  std::string text(std::string_view name, const std::string& dflt = "") const;
  std::optional<int32_t> number(std::string_view name) const;

  // Values the caller imports.
  bool wants(std::string_view name) const;
  uint32_t wantedLength(std::string_view name) const;              // 0 when not wanted
  void setText(const std::string& name, const std::string& text);  // blank-padded by the library
  void setInt(const std::string& name, int32_t v);
  void setBytes(const std::string& name, std::string bytes);  // packed structure or raw

  // Tables.
  Rows* table(std::string_view name);
  Rows& resultTable();  // first table passed; a table "ORQ_RESULT" when none was
  std::vector<Rows>& tables() { return tables_; }

  // Outcome.
  void fail(int rc, const std::string& exception, const std::string& message);
  int rc() const { return rc_; }
  const std::string& exception() const { return exception_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::string>& exports() const { return exports_; }

  // A remark of the handler for the journal entry of the call (behind its result).
  void setNote(std::string note) { note_ = std::move(note); }
  const std::string& note() const { return note_; }

 private:
  SapSim& sim_;
  std::string function_;
  Caller caller_;
  std::vector<Value> params_;
  std::vector<std::pair<std::string, uint32_t>> wanted_;
  std::vector<Rows> tables_;
  std::map<std::string, std::string> exports_;
  int rc_ = 0;
  std::string exception_, message_;
  std::string note_;
};

using Handler = std::function<void(CallContext&)>;

struct FunctionSpec {
  std::string name;
  std::vector<std::string> imports;  // import-parameter names, in order (at most 4 for the agent)
  std::string resultTable;           // "" = "ORQ_RESULT"
  const qvn::RecordDesc* record = nullptr;  // result row layout (metadata field rows)
  Handler handler;
};

class FunctionRegistry {
 public:
  // Adds or replaces the function module `spec.name`.
  void add(FunctionSpec spec);
  void add(const std::string& name, Handler handler) {
    add(FunctionSpec{name, {}, "", nullptr, std::move(handler)});
  }
  std::optional<FunctionSpec> find(std::string_view name) const;
  std::vector<FunctionSpec> all() const;

 private:
  mutable std::shared_mutex m_;
  std::map<std::string, FunctionSpec, std::less<>> specs_;
};

// Packs an aligned record (as the agent's structs hold it) into the packed
// row the SAP side sends: the columns back to back, INT as 4 little-endian
// bytes. The result has record.structureLength bytes.
std::string packRecord(const qvn::RecordDesc& record, const void* aligned);

}  // namespace qvn::sapsim
