// Built-in function modules: logon verification, the metadata function and
// the host list.
#include "qvn_records.h"
#include "sapsim.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qvn::sapsim {

namespace {

// Logon verification takes no parameters and returns nothing here; its handler, registered at the
// end of this file, is empty.
constexpr const char* kVerifyLogon = "/VANTOR/ORQ_VERIFY_LOGON";
constexpr const char* kFuncParms = "/VANTOR/ORQ_FUNC_PARMS";
constexpr const char* kHosts = "/VANTOR/ORQ_HOSTS";
// 30 bytes function name, 30 bytes parameter name, 1 kind byte and 6 length digits make 67; the
// last 5 bytes stay NUL.
constexpr size_t kFuncParmsRow = 72;
constexpr const char* kDefaultResultTable = "ORQ_RESULT";

// Copies `text` into a field of `width` bytes, NUL-padded (the agent reads
// these fields up to their first NUL); at most width - 1 characters when
// `terminated`.
void putField(char* row, size_t offset, size_t width, const std::string& text, bool terminated) {
  // Writes no padding itself, so the row must be zeroed beforehand. With `terminated`, a 30-byte
  // field takes at most 29 characters and its last byte stays NUL.
  size_t n = std::min(text.size(), terminated ? width - 1 : width);
  std::memcpy(row + offset, text.data(), n);
}

// Blank-padded CHAR field.
std::string blankPadded(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One 72-byte row of ORQ_FUNC_PARMS.
std::string funcParmsRow(const std::string& function, const std::string& name, char kind,
                         int length) {
  char row[kFuncParmsRow] = {};
  putField(row, 0, 30, function, true);
  putField(row, 30, 30, name, true);
  row[60] = kind;
  char digits[8];
  // A length of 594 becomes "000594" and a negative one "000000". The modulo keeps the number at
  // six digits, so text and NUL fit the buffer; only the digits are copied.
  std::snprintf(digits, sizeof digits, "%06d", length < 0 ? 0 : length % 1000000);
  std::memcpy(row + 61, digits, 6);
  return std::string(row, kFuncParmsRow);
}

struct FieldRow {
  std::string name;
  bool isInt;
  int length;
};

// Starts from the record's real columns, then forces the number set in `meta.fieldCount` for this
// function module, if there is one. With 3 columns and a count of 5, FILLER003 and FILLER004 are
// added as one-byte CHAR fields; with a count of 2, the last column is dropped.
std::vector<FieldRow> fieldRows(const qvn::RecordDesc* rec, const MetaFaults& meta,
                                const std::string& fm) {
  std::vector<FieldRow> out;
  if (rec)
    for (const auto& c : rec->columnList())
      out.push_back({upper(c.name), c.type == qvn::COL_INT, c.size});
  auto it = meta.fieldCount.find(fm);
  if (it != meta.fieldCount.end()) {
    size_t want = static_cast<size_t>(it->second);
    if (out.size() > want) out.resize(want);
    for (size_t i = out.size(); i < want; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "FILLER%03zu", i);
      out.push_back({name, false, 1});
    }
  }
  return out;
}

// The rows that describe one function module: its structure's field rows,
// the "T" header, the "I" headers and (for table modules) the structure
// length.
void describe(Rows& out, const std::string& fm, std::vector<std::string> imports,
              const std::string& resultTable, const qvn::RecordDesc* rec, int structureLength,
              const MetaFaults& meta) {
  if (rec || !resultTable.empty()) {
    // Kind 'I' marks an INT column here but an import parameter further down. Only the place
    // before or after the 'T' row tells the two apart, so keep this order.
    for (const auto& f : fieldRows(rec, meta, fm))
      out.add(funcParmsRow(fm, f.name, f.isInt ? 'I' : 'C', f.length));
    out.add(funcParmsRow(fm, resultTable.empty() ? kDefaultResultTable : resultTable, 'T', 0));
  }
  // Tops the list up to five names, one more than the agent takes: two imports gain ORQ_EXTRA1 to
  // ORQ_EXTRA3. `imports` is a copy, so the registered spec is unchanged.
  if (meta.fiveParams.count(fm))
    for (int i = 1; imports.size() < 5; ++i) imports.push_back("ORQ_EXTRA" + std::to_string(i));
  for (const auto& p : imports) out.add(funcParmsRow(fm, p, 'I', 0));
  // A negative length means no length row at all, and an override in `meta` does not bring it
  // back; it only replaces the number in a row that is sent.
  if (structureLength >= 0 && !meta.noLength.count(fm)) {
    auto it = meta.structureLength.find(fm);
    out.add(funcParmsRow(fm, "STRUCTURE_LENGTH", 'L',
                         it != meta.structureLength.end() ? it->second : structureLength));
  }
}

void funcParms(CallContext& ctx) {
  const SystemConfig& cfg = ctx.system();
  // A copy, so the whole answer is built from one set of fault settings.
  MetaFaults meta = ctx.sim().metaFaults();
  // The structure has no separators: its 98 bytes are read by position. Each value is therefore
  // cut or padded to its exact width ("620" becomes "620 "), or all later fields would shift.
  if (ctx.wants("VERSION_INFO")) {
    std::string v;
    v += blankPadded(cfg.release, 4);
    v += blankPadded(cfg.patchlevel, 20);
    v += blankPadded(cfg.kernel, 4);
    v += blankPadded(cfg.kernelLevel, 10);
    v += blankPadded(cfg.os, 10);
    v += blankPadded(cfg.osLevel, 10);
    v += blankPadded(cfg.db, 10);
    v += blankPadded(cfg.orqVersion, 2);
    v += blankPadded(cfg.orqRelease, 2);
    v += blankPadded(cfg.orqFixpack, 2);
    v += blankPadded(cfg.orqLafix, 4);
    v += blankPadded(meta.transport.value_or(cfg.transport), 20);
    ctx.setBytes("VERSION_INFO", v);
  }
  Rows& out = ctx.resultTable();
  // Drops rows the caller sent in. The width must be set before the first add(), which would
  // otherwise keep the caller's width and cut or fill the rows to it.
  out.clear();
  out.width = kFuncParmsRow;
  // Function modules already described. Tables may share one, in which case the first table's
  // record counts; the second loop uses the set to skip what the first has covered.
  std::set<std::string> done;
  for (const qvn::TableDesc* t : qvn::allTables()) {
    std::string fm = t->functionModule;
    if (!done.insert(fm).second) continue;
    auto spec = ctx.sim().functions().find(fm);
    // A record in the registered spec takes precedence over the table's own, and the structure
    // length below follows the same choice.
    const qvn::RecordDesc* rec = spec && spec->record ? spec->record : &t->record;
    std::string table =
        spec && !spec->resultTable.empty() ? spec->resultTable : kDefaultResultTable;
    describe(out, fm, spec ? spec->imports : std::vector<std::string>{}, table, rec,
             rec->structureLength, meta);
  }
  // Registered function modules that belong to no table. They get no length row (-1), and those
  // with neither record nor imports are left out, as there is nothing to describe.
  for (const auto& spec : ctx.sim().functions().all()) {
    if (done.count(spec.name) || (!spec.record && spec.imports.empty())) continue;
    describe(out, spec.name, spec.imports, spec.record ? spec.resultTable : "", spec.record, -1,
             meta);
  }
  // These names get a length row only, without any field, 'T' or import rows.
  for (const auto& name : meta.unknown) out.add(funcParmsRow(name, "STRUCTURE_LENGTH", 'L', 100));
}

void hosts(CallContext& ctx) {
  const qvn::RecordDesc& rec = qvn::orqHostsRecord();
  Rows& out = ctx.resultTable();
  out.clear();
  out.width = static_cast<uint32_t>(rec.structureLength);
  for (const auto& h : ctx.sim().hostRows()) {
    std::string row(static_cast<size_t>(rec.structureLength), '\0');
    // name 36, product code 4, version 12, database host 70: NUL-padded texts.
    const std::string* values[] = {&h.name, &h.product, &h.version, &h.dbhost};
    size_t off = 0, i = 0;
    for (const auto& c : rec.columnList()) {
      // Values are matched to columns by position, so `values` must keep the record's column
      // order. A text of full width has no closing NUL. Columns after the fourth stay zero, but
      // the offset still moves past them.
      if (i < 4) putField(row.data(), off, static_cast<size_t>(c.size), *values[i], false);
      off += static_cast<size_t>(c.size);
      ++i;
    }
    out.add(row);
  }
}

}  // namespace

// Names are the registry keys, so a later add() under the same name replaces a built-in. The empty
// logon handler leaves the result code at 0, which makes that call succeed.
void registerBuiltins(SapSim& sim) {
  sim.functions().add(kVerifyLogon, [](CallContext&) {});
  sim.functions().add(FunctionSpec{kFuncParms, {}, "ORQ_FUNC_PARMS", nullptr, funcParms});
  sim.functions().add(FunctionSpec{
      kHosts, {"ORQ_ORIGIN", "ORQ_VERSION"}, "ORQ_HOSTS", &qvn::orqHostsRecord(), hosts});
}

}  // namespace qvn::sapsim
