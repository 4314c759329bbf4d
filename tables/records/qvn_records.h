// Fixed-width records of the agent: the rows of its 45 tables and the other
// records exchanged with the SAP side.
//
// Every record is declared once, in defs/*.def (tables) and defs/rfc/*.def
// (the other records), as a list of columns. From that list this header
// derives, per record:
//   - the struct, at global scope: qvn_qvn<t>_data_t for table QVN<T>
//     (qvn_qvnalerts_data_t), with one member per column named as the column,
//     char[W] for character and UTF-8 columns, int for integer columns;
//   - RecordTraits<struct>: the column descriptions and the constants;
//   - compile-time checks that the compiler placed every column where the
//     layout rule says: integers on 4-byte boundaries, characters right after
//     the previous column, the record padded to a multiple of 4 when it holds
//     an integer. The bytes so skipped belong to no column.
//
// Records that are not tables (see defs/rfc/):
//   orq_hosts_row_t        122-byte row of "/VANTOR/ORQ_HOSTS"
//   orq_get_text_row_t     268-byte row of "/VANTOR/ORQ_GET_TEXT" (text from byte 9)
//   orq_func_parms_row_t   72-byte row of ORQ_FUNC_PARMS of "/VANTOR/ORQ_FUNC_PARMS"
//   orq_version_info_t     98-byte VERSION_INFO of "/VANTOR/ORQ_FUNC_PARMS"
//   orq_logon_t            594-byte import parameter "ORQ_LOGON"
//   orq_report_line_t      255-byte line of ORQ_REPORT_TABLE, ORQ_RECIPIENTS, ORQ_MAIL
//
// Generic code reaches the tables either at run time (allTables(), findTable())
// or at compile time through qvn::AllTableRecords, the list of the 45 table
// structs in registration order, and RecordTraits<struct>. Code that must be
// written out per table can expand the declarations itself: define QVN_TABLE,
// QVN_RECORD, QVN_CHAR, QVN_UTF8, QVN_INT, QVN_FILL and QVN_END (see
// defs/all_tables.def for their arguments), #include "defs/all_tables.def"
// and #undef them again.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

static_assert(sizeof(int) == 4, "integer columns are 4-byte ints");

namespace qvn {

// Column type codes as the framework knows them.
enum : short { COL_INT = 3, COL_CHAR = 9, COL_UTF8 = 12 };

struct ColumnDesc {
  const char* name;  // lower case for table columns
  short offset;      // bytes from the start of the record
  short size;        // bytes
  short type;        // COL_INT, COL_CHAR or COL_UTF8
};

// Any fixed-width record: a table row or one of the other records.
struct RecordDesc {
  const char* name;  // "alerts", "orq_hosts", "orq_logon", ...
  const ColumnDesc* columns;
  int columnCount;
  int recordSize;       // bytes of the struct, skipped bytes included
  int structureLength;  // sum of the column widths: the SAP side's row length

  std::span<const ColumnDesc> columnList() const {
    return {columns, static_cast<size_t>(columnCount)};
  }
};

struct TableDesc {
  const char* shortName;       // "alerts"
  const char* unit;            // "02"
  const char* application;     // "QVN"
  const char* tableName;       // "QVNALERTS"
  const char* functionModule;  // "/VANTOR/ORQ_ALERTS"
  int growthStep;              // rows the framework adds to a request's row store at a time
  int subsystem;               // 3 to 6
  int sysidOffset;             // offset of the `sysid` column, -1 when none
  RecordDesc record;

  int recordSize() const { return record.recordSize; }
  int structureLength() const { return record.structureLength; }
  int columnCount() const { return record.columnCount; }
  const ColumnDesc* columns() const { return record.columns; }
};

// All 45 tables, in the order in which the agent registers them.
std::span<const TableDesc* const> allTables();
// By short name ("alerts"), table name ("QVNALERTS") or function module
// ("/VANTOR/ORQ_ALERTS"), exact; nullptr when none matches.
const TableDesc* findTable(std::string_view shortOrTableOrFunctionModule);
// By column name, ignoring case; nullptr when none matches.
const ColumnDesc* findColumn(const RecordDesc& record, std::string_view name);

struct DecodedField {
  std::string name;
  std::string value;
  short type;
};
// Turns a record into (column, value) pairs, in column order. Integers become
// decimal numbers. Character and UTF-8 columns become text: cut at the first
// NUL, trailing blanks dropped, a backslash written as "\\" and every other
// byte that is not printable as "\xNN"; in UTF-8 columns well-formed UTF-8
// sequences stay as they are. Columns that do not lie wholly within `length`
// bytes are left out.
std::vector<DecodedField> decodeRecord(const RecordDesc& record, const void* data, size_t length);

// The records that are not tables.
const RecordDesc& orqHostsRecord();
const RecordDesc& orqGetTextRecord();
const RecordDesc& orqFuncParmsRecord();
const RecordDesc& versionInfoRecord();
const RecordDesc& orqLogonRecord();
const RecordDesc& orqReportLineRecord();

// From a record struct to its description. Specialised for every table struct
// and every other record struct; for table structs desc() gives the TableDesc
// and record() its RecordDesc, for the others both give the RecordDesc.
template <class T>
struct RecordTraits;

namespace records_detail {

constexpr int sumWidths(const ColumnDesc* c, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += c[i].size;
  return sum;
}

constexpr bool sameName(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr int offsetOf(const ColumnDesc* c, int n, const char* name) {
  for (int i = 0; i < n; ++i)
    if (sameName(c[i].name, name)) return c[i].offset;
  return -1;
}

// Where the layout rule puts the members, given only their widths and types,
// checked against where the compiler put them (offsetof) and the struct size.
constexpr bool followsLayoutRule(const ColumnDesc* c, int n, size_t structSize) {
  int end = 0;
  bool hasInt = false;
  for (int i = 0; i < n; ++i) {
    int expected = end;
    if (c[i].type == COL_INT) {
      if (c[i].size != 4) return false;
      expected = (end + 3) / 4 * 4;
      hasInt = true;
    }
    if (c[i].offset != expected) return false;
    end = expected + c[i].size;
  }
  size_t size = static_cast<size_t>(end);
  if (hasInt) size = (size + 3) / 4 * 4;
  return size == structSize;
}

constexpr bool lowerCaseNames(const ColumnDesc* c, int n) {
  for (int i = 0; i < n; ++i)
    for (const char* p = c[i].name; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') return false;
  return true;
}

}  // namespace records_detail
}  // namespace qvn

// ---------------------------------------------------------------------------
// Pass 1: the structs, at global scope.
#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_) struct qvn_qvn##t##_data_t {
#define QVN_RECORD(r, S) struct S {
#define QVN_CHAR(n, w) char n[w];
#define QVN_UTF8(n, w) char n[w];
#define QVN_INT(n) int n;
#define QVN_FILL(n, w) char n[w];
#define QVN_END() \
  }               \
  ;
#include "defs/all_tables.def"
#include "defs/rfc/all_records.def"
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END

// ---------------------------------------------------------------------------
// Pass 2: every member with its place, filler members (type 0) included, for
// the layout check.
namespace qvn::records_detail {
template <class T>
struct Members;
#define QVN_MEMBERS_HEAD(S) \
  template <>               \
  struct Members<::S> {     \
    using Record = ::S;     \
    static constexpr ColumnDesc all[] = {
#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_) QVN_MEMBERS_HEAD(qvn_qvn##t##_data_t)
#define QVN_RECORD(r, S) QVN_MEMBERS_HEAD(S)
#define QVN_CHAR(n, w) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(w), COL_CHAR},
#define QVN_UTF8(n, w) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(w), COL_UTF8},
#define QVN_INT(n) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(sizeof(Record::n)), COL_INT},
#define QVN_FILL(n, w) {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(w), 0},
#define QVN_END()                                                              \
  }                                                                            \
  ;                                                                            \
  static constexpr int count = static_cast<int>(sizeof(all) / sizeof(all[0])); \
  static_assert(followsLayoutRule(all, count, sizeof(Record)),                 \
                "record layout differs from the layout rule");                 \
  }                                                                            \
  ;
#include "defs/all_tables.def"
#include "defs/rfc/all_records.def"
#undef QVN_MEMBERS_HEAD
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END
}  // namespace qvn::records_detail

// ---------------------------------------------------------------------------
// Pass 3: the traits: column descriptions (fillers left out) and constants.
namespace qvn {
#define QVN_TRAITS_HEAD(S, name_)                                       \
  template <>                                                           \
  struct RecordTraits<::S> {                                            \
    using Record = ::S;                                                 \
    static constexpr const char* recordName = name_;                    \
    static constexpr int recordSize = static_cast<int>(sizeof(Record)); \
    static constexpr const RecordDesc& record();
#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_) \
  QVN_TRAITS_HEAD(qvn_qvn##t##_data_t, #t)               \
  static constexpr const char* shortName = #t;           \
  static constexpr const char* tableName = #T;           \
  static constexpr const char* unit = unit_;             \
  static constexpr const char* functionModule = fm_;     \
  static constexpr int growthStep = growth_;             \
  static constexpr int subsystem = subsystem_;           \
  static constexpr const TableDesc& desc();              \
  static constexpr ColumnDesc columns[] = {
#define QVN_RECORD(r, S)                                         \
  QVN_TRAITS_HEAD(S, #r)                                         \
  static constexpr const RecordDesc& desc() { return record(); } \
  static constexpr ColumnDesc columns[] = {
#define QVN_CHAR(n, w) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(w), COL_CHAR},
#define QVN_UTF8(n, w) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(w), COL_UTF8},
#define QVN_INT(n) \
  {#n, static_cast<short>(offsetof(Record, n)), static_cast<short>(sizeof(Record::n)), COL_INT},
#define QVN_FILL(n, w)
#define QVN_END()                                                                             \
  }                                                                                           \
  ;                                                                                           \
  static constexpr int columnCount = static_cast<int>(sizeof(columns) / sizeof(columns[0]));  \
  static constexpr int structureLength = records_detail::sumWidths(columns, columnCount);     \
  static constexpr int sysidOffset = records_detail::offsetOf(columns, columnCount, "sysid"); \
  }                                                                                           \
  ;
#include "defs/all_tables.def"
#include "defs/rfc/all_records.def"
#undef QVN_TRAITS_HEAD
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END

// ---------------------------------------------------------------------------
// Pass 4: one description object per record.
namespace records_detail {
template <class T>
constexpr RecordDesc recordDescOf() {
  using Tr = RecordTraits<T>;
  return RecordDesc{Tr::recordName, Tr::columns, Tr::columnCount, Tr::recordSize,
                    Tr::structureLength};
}
template <class T>
constexpr TableDesc tableDescOf() {
  using Tr = RecordTraits<T>;
  return TableDesc{Tr::shortName, Tr::unit,           "QVN",
                   Tr::tableName, Tr::functionModule, Tr::growthStep,
                   Tr::subsystem, Tr::sysidOffset,    recordDescOf<T>()};
}
template <class T>
inline constexpr TableDesc tableDesc = tableDescOf<T>();
template <class T>
inline constexpr RecordDesc recordDesc = recordDescOf<T>();
}  // namespace records_detail

#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_)                                     \
  constexpr const TableDesc& RecordTraits<::qvn_qvn##t##_data_t>::desc() {                   \
    return records_detail::tableDesc<::qvn_qvn##t##_data_t>;                                 \
  }                                                                                          \
  constexpr const RecordDesc& RecordTraits<::qvn_qvn##t##_data_t>::record() {                \
    return records_detail::tableDesc<::qvn_qvn##t##_data_t>.record;                          \
  }                                                                                          \
  static_assert(records_detail::lowerCaseNames(RecordTraits<::qvn_qvn##t##_data_t>::columns, \
                                               RecordTraits<::qvn_qvn##t##_data_t>::columnCount));
#define QVN_RECORD(r, S)                                    \
  constexpr const RecordDesc& RecordTraits<::S>::record() { \
    return records_detail::recordDesc<::S>;                 \
  }
#define QVN_CHAR(n, w)
#define QVN_UTF8(n, w)
#define QVN_INT(n)
#define QVN_FILL(n, w)
#define QVN_END()
#include "defs/all_tables.def"
#include "defs/rfc/all_records.def"
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END
// ---------------------------------------------------------------------------
// Pass 5: the table structs as a type list, in registration order.
template <class... T>
struct TypeList {
  static constexpr size_t size = sizeof...(T);
};
namespace records_detail {
template <class L>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>> {
  using type = TypeList<Rest...>;
};
}  // namespace records_detail

#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_) , ::qvn_qvn##t##_data_t
#define QVN_RECORD(r, S)
#define QVN_CHAR(n, w)
#define QVN_UTF8(n, w)
#define QVN_INT(n)
#define QVN_FILL(n, w)
#define QVN_END()
using AllTableRecords = records_detail::DropFirst<TypeList<void
#include "defs/all_tables.def"
                                                           >>::type;
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END
static_assert(AllTableRecords::size == 45);

}  // namespace qvn
