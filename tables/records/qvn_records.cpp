/*
 * Holds the registry of table descriptors, lookups by table and column name, and the decoder that
 * turns one raw fixed-width row into named text values. The registry is built at compile time from
 * a definition list, so the lookups only read constant data. A typical path finds a descriptor by
 * name, then hands a record description and a byte buffer to the decoder, which walks the columns
 * and passes each one to integer or text conversion. The assertions at the end pin the row layouts
 * that the decoder and the other users of these structs depend on.
 */
#include "qvn_records.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvn {

namespace {

// The definition list is included with this macro turning each table entry into the address of its
// descriptor plus a comma, so the list itself becomes the array initializer. The type name is
// pasted from the first argument: an entry whose t is locks refers to ::qvn_qvnlocks_data_t, so
// that struct and its RecordTraits must already be declared.
#define QVN_TABLE(t, T, unit_, fm_, growth_, subsystem_) \
  &RecordTraits<::qvn_qvn##t##_data_t>::desc(),
// The column-level macros expand to nothing here, so any record definitions met during the include
// leave no tokens inside the array initializer. A new column macro used by the definition list
// needs an empty version here and a matching #undef below.
#define QVN_RECORD(r, S)
#define QVN_CHAR(n, w)
#define QVN_UTF8(n, w)
#define QVN_INT(n)
#define QVN_FILL(n, w)
#define QVN_END()
// Array order is the order of the definition list, and both allTables and findTable expose it.
// Being constexpr, the array needs each desc() to yield an object with static storage, so nothing
// depends on initialization order at startup.
constexpr const TableDesc* kTables[] = {
#include "defs/all_tables.def"
};
#undef QVN_TABLE
#undef QVN_RECORD
#undef QVN_CHAR
#undef QVN_UTF8
#undef QVN_INT
#undef QVN_FILL
#undef QVN_END

// Adding or dropping a table in the definition list stops the build until this count is changed
// too. That is also the moment to add or remove its layout assertion at the end, since those are
// written by hand.
static_assert(std::size(kTables) == 45, "the agent serves 45 tables");

// Folds only A to Z, independent of the locale, so "SysID" equals "SYSID" while bytes above 0x7F
// must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes exactly four characters, two of them uppercase hex digits: 0x0A becomes \x0A. The buffer
// of five leaves room for the terminator, and taking an unsigned char keeps the value within two
// digits.
void appendEscaped(std::string& out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

// Length of the well-formed UTF-8 sequence of two or more bytes that starts
// at p, or 0 when none starts there (overlong forms, surrogates and code
// points above U+10FFFF are not well-formed).
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  // The first byte is read before avail is looked at, so the caller must have at least one byte
  // left.
  unsigned char c = p[0];
  size_t len;
  // These bounds apply to the second byte only. Some lead bytes narrow them, which is how overlong
  // forms, surrogates and too large code points are ruled out without computing the code point.
  unsigned lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes. After 0xED a second byte above 0x9F would land in the surrogates, from U+D800 up.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // After 0xF0 a second byte below 0x90 would encode a value under U+10000, and after 0xF4 one
    // above 0x8F would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached for ASCII, stray continuation bytes, 0xC0, 0xC1 and 0xF5 upward.
    return 0;
  }
  // A character cut off by the end of the field counts as malformed, and this test must come
  // before the reads of p[1] and beyond.
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

// Cuts at the first NUL, then strips trailing blanks, and escapes what is left into printable
// text. Leading and inner blanks stay, and an all-blank field gives an empty string. For example,
// the six bytes 'A', 0x0A, blank, blank, NUL, 'x' shrink to length 4, then 2, and come out as
// A\x0A.
std::string decodeText(const unsigned char* p, size_t width, bool utf8) {
  size_t len = 0;
  while (len < width && p[len] != 0) ++len;    // a full field has no terminator
  while (len > 0 && p[len - 1] == ' ') --len;  // fixed width: trailing blanks are padding
  std::string out;
  // This is only a starting capacity: an escaped byte grows to four characters and a backslash to
  // two.
  out.reserve(len);
  for (size_t i = 0; i < len;) {
    unsigned char c = p[i];
    // Backslashes are doubled so that a literal \x0A in the data, shown as \\x0A, can't be
    // confused with an escaped line feed.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8 ? utf8SequenceLength(p + i, len - i) : 0; n > 0) {
      out.append(reinterpret_cast<const char*>(p + i), n);
      i += n;
    } else {
      // Only one byte is consumed, so decoding picks up again right after a bad lead byte. In a
      // UTF-8 field, E2 82 41 gives \xE2\x82A and the A survives. In other text fields each byte
      // from 0x80 up ends here, as do control characters and 0x7F in both kinds.
      appendEscaped(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace

// The span views a static array, so it stays valid for the whole run and callers own nothing.
std::span<const TableDesc* const> allTables() { return kTables; }

// Accepts any of three names for a table. The match is exact, including case, unlike the one in
// findColumn, and the first table in list order wins. An unknown name gives null, which callers
// must check.
const TableDesc* findTable(std::string_view name) {
  for (const TableDesc* t : kTables)
    if (name == t->shortName || name == t->tableName || name == t->functionModule) return t;
  return nullptr;
}

const ColumnDesc* findColumn(const RecordDesc& record, std::string_view name) {
  for (const ColumnDesc& c : record.columnList())
    if (equalsIgnoreCase(c.name, name)) return &c;
  return nullptr;
}

// The result can hold fewer entries than the record has columns, since columns that don't fit the
// buffer are left out. Look values up by field name, not by column index. A null buffer gives an
// empty list.
std::vector<DecodedField> decodeRecord(const RecordDesc& record, const void* data, size_t length) {
  std::vector<DecodedField> fields;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (bytes == nullptr) return fields;
  fields.reserve(static_cast<size_t>(record.columnCount));
  for (const ColumnDesc& c : record.columnList()) {
    // The sign tests come first because a negative offset cast to size_t would become huge and
    // could wrap the sum. With length 100, a column at offset 96 of size 4 ends exactly at 100 and
    // is kept, while one of size 8 is skipped. A short row thus still yields the columns that are
    // fully present.
    if (c.offset < 0 || c.size <= 0 ||
        static_cast<size_t>(c.offset) + static_cast<size_t>(c.size) > length)
      continue;
    const unsigned char* p = bytes + c.offset;
    std::string value;
    // An integer column of any other size falls through to text decoding. The four bytes are taken
    // in host byte order, with no swapping.
    if (c.type == COL_INT && c.size == sizeof(std::int32_t)) {
      std::int32_t v;
      std::memcpy(&v, p, sizeof v);  // rows need not be aligned in the caller's buffer
      value = std::to_string(v);
    } else {
      value = decodeText(p, static_cast<size_t>(c.size), c.type == COL_UTF8);
    }
    fields.push_back(DecodedField{c.name, std::move(value), c.type});
  }
  return fields;
}

const RecordDesc& orqHostsRecord() { return RecordTraits<orq_hosts_row_t>::record(); }
const RecordDesc& orqGetTextRecord() { return RecordTraits<orq_get_text_row_t>::record(); }
const RecordDesc& orqFuncParmsRecord() { return RecordTraits<orq_func_parms_row_t>::record(); }
const RecordDesc& versionInfoRecord() { return RecordTraits<orq_version_info_t>::record(); }
const RecordDesc& orqLogonRecord() { return RecordTraits<orq_logon_t>::record(); }
const RecordDesc& orqReportLineRecord() { return RecordTraits<orq_report_line_t>::record(); }

// Sizes the SAP side, the framework and the callers of the row cursor rely on.
static_assert(sizeof(orq_hosts_row_t) == 122);
static_assert(sizeof(orq_get_text_row_t) == 268 && offsetof(orq_get_text_row_t, text) == 9);
static_assert(sizeof(orq_func_parms_row_t) == 72 &&
              offsetof(orq_func_parms_row_t, typehandle) == 68);
static_assert(sizeof(orq_version_info_t) == 98 &&
              offsetof(orq_version_info_t, Orq_transport) == 78);
static_assert(sizeof(orq_logon_t) == 594 && offsetof(orq_logon_t, closerfcc) == 182);
static_assert(sizeof(orq_report_line_t) == 255);

// Record sizes, the place of `sysid` and the row length the SAP side reports,
// as the SAP side and the framework know them: a mistyped column width stops
// the build here.
static_assert(sizeof(qvn_qvnalerts_data_t) == 2352 &&
              offsetof(qvn_qvnalerts_data_t, sysid) == 468 &&
              RecordTraits<qvn_qvnalerts_data_t>::structureLength == 2346);
// Checking sysid as well as the total size catches width errors that cancel out. If a column
// before sysid were one byte too wide and a later one a byte too narrow, the size could still be
// 588, but sysid would move to 73.
static_assert(sizeof(qvn_qvnarchive_data_t) == 588 &&
              offsetof(qvn_qvnarchive_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnarchive_data_t>::structureLength == 585);
static_assert(sizeof(qvn_qvnbdc_data_t) == 652 && offsetof(qvn_qvnbdc_data_t, sysid) == 456 &&
              RecordTraits<qvn_qvnbdc_data_t>::structureLength == 649);
static_assert(sizeof(qvn_qvnbdclog_data_t) == 1620 &&
              offsetof(qvn_qvnbdclog_data_t, sysid) == 616 &&
              RecordTraits<qvn_qvnbdclog_data_t>::structureLength == 1618);
static_assert(sizeof(qvn_qvnbuffer_data_t) == 644 && offsetof(qvn_qvnbuffer_data_t, sysid) == 420 &&
              RecordTraits<qvn_qvnbuffer_data_t>::structureLength == 641);
static_assert(sizeof(qvn_qvncts_data_t) == 860 && offsetof(qvn_qvncts_data_t, sysid) == 444 &&
              RecordTraits<qvn_qvncts_data_t>::structureLength == 858);
static_assert(sizeof(qvn_qvnctslog_data_t) == 912 && offsetof(qvn_qvnctslog_data_t, sysid) == 430 &&
              RecordTraits<qvn_qvnctslog_data_t>::structureLength == 910);
static_assert(sizeof(qvn_qvnctsobj_data_t) == 592 && offsetof(qvn_qvnctsobj_data_t, sysid) == 411 &&
              RecordTraits<qvn_qvnctsobj_data_t>::structureLength == 591);
static_assert(sizeof(qvn_qvnctsstep_data_t) == 528 &&
              offsetof(qvn_qvnctsstep_data_t, sysid) == 348 &&
              RecordTraits<qvn_qvnctsstep_data_t>::structureLength == 526);
static_assert(sizeof(qvn_qvndbalogs_data_t) == 636 &&
              offsetof(qvn_qvndbalogs_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvndbalogs_data_t>::structureLength == 634);
// Here the struct size and the reported row length agree at 664. Most rows differ, so code must
// not use one in place of the other.
static_assert(sizeof(qvn_qvndevtrac_data_t) == 664 &&
              offsetof(qvn_qvndevtrac_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvndevtrac_data_t>::structureLength == 664);
static_assert(sizeof(qvn_qvndumps_data_t) == 876 && offsetof(qvn_qvndumps_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvndumps_data_t>::structureLength == 871);
static_assert(sizeof(qvn_qvnedifile_data_t) == 860 &&
              offsetof(qvn_qvnedifile_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnedifile_data_t>::structureLength == 857);
static_assert(sizeof(qvn_qvnfsystem_data_t) == 840 &&
              offsetof(qvn_qvnfsystem_data_t, sysid) == 388 &&
              RecordTraits<qvn_qvnfsystem_data_t>::structureLength == 840);
static_assert(sizeof(qvn_qvngwyconn_data_t) == 1324 &&
              offsetof(qvn_qvngwyconn_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvngwyconn_data_t>::structureLength == 1315);
static_assert(sizeof(qvn_qvngwystat_data_t) == 756 &&
              offsetof(qvn_qvngwystat_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvngwystat_data_t>::structureLength == 753);
static_assert(sizeof(qvn_qvnidocs_data_t) == 1132 && offsetof(qvn_qvnidocs_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnidocs_data_t>::structureLength == 1130);
static_assert(sizeof(qvn_qvnjoblog_data_t) == 1128 &&
              offsetof(qvn_qvnjoblog_data_t, sysid) == 457 &&
              RecordTraits<qvn_qvnjoblog_data_t>::structureLength == 1128);
static_assert(sizeof(qvn_qvnjobs_data_t) == 920 && offsetof(qvn_qvnjobs_data_t, sysid) == 583 &&
              RecordTraits<qvn_qvnjobs_data_t>::structureLength == 916);
static_assert(sizeof(qvn_qvnlocks_data_t) == 700 && offsetof(qvn_qvnlocks_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnlocks_data_t>::structureLength == 698);
static_assert(sizeof(qvn_qvnlogngrp_data_t) == 668 &&
              offsetof(qvn_qvnlogngrp_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnlogngrp_data_t>::structureLength == 666);
static_assert(sizeof(qvn_qvnlogninf_data_t) == 648 &&
              offsetof(qvn_qvnlogninf_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnlogninf_data_t>::structureLength == 645);
static_assert(sizeof(qvn_qvnmap_data_t) == 684 && offsetof(qvn_qvnmap_data_t, sysid) == 405 &&
              RecordTraits<qvn_qvnmap_data_t>::structureLength == 681);
static_assert(sizeof(qvn_qvnmtstate_data_t) == 1352 &&
              offsetof(qvn_qvnmtstate_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnmtstate_data_t>::structureLength == 1352);
static_assert(sizeof(qvn_qvnnumdtl_data_t) == 576 && offsetof(qvn_qvnnumdtl_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnnumdtl_data_t>::structureLength == 574);
static_assert(sizeof(qvn_qvnnumsumm_data_t) == 600 &&
              offsetof(qvn_qvnnumsumm_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnnumsumm_data_t>::structureLength == 596);
static_assert(sizeof(qvn_qvnoffice_data_t) == 1244 && offsetof(qvn_qvnoffice_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnoffice_data_t>::structureLength == 1242);
static_assert(sizeof(qvn_qvnoradtl_data_t) == 544 && offsetof(qvn_qvnoradtl_data_t, sysid) == 384 &&
              RecordTraits<qvn_qvnoradtl_data_t>::structureLength == 541);
static_assert(sizeof(qvn_qvnorasum_data_t) == 532 && offsetof(qvn_qvnorasum_data_t, sysid) == 356 &&
              RecordTraits<qvn_qvnorasum_data_t>::structureLength == 529);
static_assert(sizeof(qvn_qvnosp_data_t) == 612 && offsetof(qvn_qvnosp_data_t, sysid) == 408 &&
              RecordTraits<qvn_qvnosp_data_t>::structureLength == 608);
static_assert(sizeof(qvn_qvnoutput_data_t) == 988 && offsetof(qvn_qvnoutput_data_t, sysid) == 526 &&
              RecordTraits<qvn_qvnoutput_data_t>::structureLength == 985);
static_assert(sizeof(qvn_qvnperf_data_t) == 564 && offsetof(qvn_qvnperf_data_t, sysid) == 376 &&
              RecordTraits<qvn_qvnperf_data_t>::structureLength == 558);
static_assert(sizeof(qvn_qvnperiod_data_t) == 380 && offsetof(qvn_qvnperiod_data_t, sysid) == 218 &&
              RecordTraits<qvn_qvnperiod_data_t>::structureLength == 378);
static_assert(sizeof(qvn_qvnprocess_data_t) == 1004 &&
              offsetof(qvn_qvnprocess_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnprocess_data_t>::structureLength == 996);
static_assert(sizeof(qvn_qvnr3actn_data_t) == 940 && offsetof(qvn_qvnr3actn_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnr3actn_data_t>::structureLength == 936);
static_assert(sizeof(qvn_qvnsaprout_data_t) == 664 &&
              offsetof(qvn_qvnsaprout_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnsaprout_data_t>::structureLength == 664);
static_assert(sizeof(qvn_qvnsdetail_data_t) == 1024 &&
              offsetof(qvn_qvnsdetail_data_t, sysid) == 449 &&
              RecordTraits<qvn_qvnsdetail_data_t>::structureLength == 1021);
static_assert(sizeof(qvn_qvnslog_data_t) == 1004 && offsetof(qvn_qvnslog_data_t, sysid) == 479 &&
              RecordTraits<qvn_qvnslog_data_t>::structureLength == 999);
static_assert(sizeof(qvn_qvnspool_data_t) == 760 && offsetof(qvn_qvnspool_data_t, sysid) == 504 &&
              RecordTraits<qvn_qvnspool_data_t>::structureLength == 758);
// This is the widest gap in the list: 1408 bytes in memory against 1397 reported, a difference of
// 11. Stepping through an array of these structs by the reported length would drift further off
// with each row.
static_assert(sizeof(qvn_qvnsys_data_t) == 1408 && offsetof(qvn_qvnsys_data_t, sysid) == 676 &&
              RecordTraits<qvn_qvnsys_data_t>::structureLength == 1397);
static_assert(sizeof(qvn_qvntranrfc_data_t) == 1388 &&
              offsetof(qvn_qvntranrfc_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvntranrfc_data_t>::structureLength == 1386);
static_assert(sizeof(qvn_qvntrans_data_t) == 1056 && offsetof(qvn_qvntrans_data_t, sysid) == 418 &&
              RecordTraits<qvn_qvntrans_data_t>::structureLength == 1049);
static_assert(sizeof(qvn_qvnupdates_data_t) == 1288 &&
              offsetof(qvn_qvnupdates_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnupdates_data_t>::structureLength == 1285);
static_assert(sizeof(qvn_qvnusers_data_t) == 828 && offsetof(qvn_qvnusers_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnusers_data_t>::structureLength == 822);
static_assert(sizeof(qvn_qvnusrinfo_data_t) == 1440 &&
              offsetof(qvn_qvnusrinfo_data_t, sysid) == 72 &&
              RecordTraits<qvn_qvnusrinfo_data_t>::structureLength == 1439);

}  // namespace qvn
