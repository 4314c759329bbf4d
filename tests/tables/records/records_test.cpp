// Layout of the table records and the other RFC records, checked against the
// figures the SAP side and the framework work with, typed in here on their
// own so that a slip in a record declaration shows up as a difference.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "qvn_records.h"

namespace {

using qvn::COL_CHAR;
using qvn::COL_INT;
using qvn::COL_UTF8;

// One row of expected values per table, read by the registration order, figures and FindTable
// tests. The strings are compared as text, so the leading zero of a unit such as "02" counts.
struct TableFigures {
  const char* shortName;
  const char* unit;
  const char* tableName;
  const char* functionModule;
  // Full size of a row, with the bytes skipped before integers and at the tail. It is therefore at
  // least structureLength: 2352 against 2346 for alerts, where six bytes belong to no column.
  int recordSize;
  int growthStep;
  int columns;
  int subsystem;
  int structureLength;  // what the SAP side must report for the function module
  // Never below 72, because the standard head takes originnode (64 bytes) and two integers of 4
  // bytes. A value of 72 means that sysid is the first column after the head.
  int sysidOffset;
};

// In the order in which the agent registers the tables.
const TableFigures kFigures[] = {
    {"alerts", "02", "QVNALERTS", "/VANTOR/ORQ_ALERTS", 2352, 100, 32, 3, 2346, 468},
    {"sys", "03", "QVNSYS", "/VANTOR/ORQ_CONFIG", 1408, 50, 94, 5, 1397, 676},
    {"map", "04", "QVNMAP", "/VANTOR/ORQ_MAP", 684, 50, 17, 5, 681, 405},
    {"perf", "06", "QVNPERF", "/VANTOR/ORQ_RESP_TIME", 564, 10, 28, 6, 558, 376},
    {"osp", "05", "QVNOSP", "/VANTOR/ORQ_OS_PERF", 612, 50, 31, 5, 608, 408},
    {"trans", "07", "QVNTRANS", "/VANTOR/ORQ_TRAN_PERF", 1056, 200, 46, 6, 1049, 418},
    {"jobs", "08", "QVNJOBS", "/VANTOR/ORQ_JOBS", 920, 500, 33, 6, 916, 583},
    {"joblog", "09", "QVNJOBLOG", "/VANTOR/ORQ_JOB_LOG", 1128, 300, 16, 4, 1128, 457},
    {"cts", "10", "QVNCTS", "/VANTOR/ORQ_CTS", 860, 10, 26, 6, 858, 444},
    {"ctsobj", "11", "QVNCTSOBJ", "/VANTOR/ORQ_CTS_OBJECTS", 592, 200, 13, 4, 591, 411},
    {"ctsstep", "12", "QVNCTSSTEP", "/VANTOR/ORQ_CTS_STEPS", 528, 50, 14, 4, 526, 348},
    {"ctslog", "13", "QVNCTSLOG", "/VANTOR/ORQ_CTS_LOG", 912, 1500, 15, 4, 910, 430},
    {"slog", "14", "QVNSLOG", "/VANTOR/ORQ_SYS_LOG", 1004, 1000, 25, 6, 999, 479},
    {"sdetail", "15", "QVNSDETAIL", "/VANTOR/ORQ_SYS_DETAIL", 1024, 200, 18, 4, 1021, 449},
    {"spool", "16", "QVNSPOOL", "/VANTOR/ORQ_SPOOL", 760, 500, 31, 6, 758, 504},
    {"output", "17", "QVNOUTPUT", "/VANTOR/ORQ_OUTPUT", 988, 500, 33, 6, 985, 526},
    {"fsystem", "18", "QVNFSYSTEM", "/VANTOR/ORQ_FILE_SYSTEM", 840, 100, 23, 4, 840, 388},
    {"buffer", "19", "QVNBUFFER", "/VANTOR/ORQ_BUFFER_PERF", 644, 100, 42, 5, 641, 420},
    {"bdc", "20", "QVNBDC", "/VANTOR/ORQ_BDC", 652, 300, 30, 6, 649, 456},
    {"bdclog", "21", "QVNBDCLOG", "/VANTOR/ORQ_BDC_LOG", 1620, 500, 19, 4, 1618, 616},
    {"orasum", "22", "QVNORASUM", "/VANTOR/ORQ_ORA_SUMMARY", 532, 100, 25, 5, 529, 356},
    {"oradtl", "23", "QVNORADTL", "/VANTOR/ORQ_ORA_DETAIL", 544, 1000, 27, 5, 541, 384},
    {"r3actn", "24", "QVNR3ACTN", "/VANTOR/ORQ_R3_ACTION", 940, 100, 11, 3, 936, 72},
    {"period", "25", "QVNPERIOD", "/VANTOR/ORQ_SET_PERIOD", 380, 10, 9, 4, 378, 218},
    {"users", "26", "QVNUSERS", "/VANTOR/ORQ_USERS", 828, 500, 28, 5, 822, 72},
    {"usrinfo", "27", "QVNUSRINFO", "/VANTOR/ORQ_USER_INFORMATION", 1440, 5, 27, 4, 1439, 72},
    {"process", "28", "QVNPROCESS", "/VANTOR/ORQ_WORK_PROCESSES", 1004, 500, 40, 5, 996, 72},
    {"dumps", "29", "QVNDUMPS", "/VANTOR/ORQ_ABAP_DUMPS", 876, 500, 21, 6, 871, 72},
    {"locks", "30", "QVNLOCKS", "/VANTOR/ORQ_LOCKS", 700, 500, 24, 5, 698, 72},
    {"updates", "31", "QVNUPDATES", "/VANTOR/ORQ_UPDATES", 1288, 500, 27, 6, 1285, 72},
    {"gwyconn", "32", "QVNGWYCONN", "/VANTOR/ORQ_GWY_CONNECTIONS", 1324, 50, 35, 5, 1315, 72},
    {"gwystat", "33", "QVNGWYSTAT", "/VANTOR/ORQ_GWY_STATISTICS", 756, 5, 65, 5, 753, 72},
    {"numsumm", "34", "QVNNUMSUMM", "/VANTOR/ORQ_NUM_SUMMARY", 600, 20, 28, 5, 596, 72},
    {"numdtl", "35", "QVNNUMDTL", "/VANTOR/ORQ_NUM_DETAIL", 576, 20, 19, 5, 574, 72},
    {"devtrac", "36", "QVNDEVTRAC", "/VANTOR/ORQ_DEV_TRACES", 664, 20, 13, 6, 664, 72},
    {"saprout", "37", "QVNSAPROUT", "/VANTOR/ORQ_SAPROUTER_LOG", 664, 500, 12, 6, 664, 72},
    {"dbalogs", "38", "QVNDBALOGS", "/VANTOR/ORQ_DATABASE_LOGS", 636, 1000, 11, 6, 634, 72},
    {"tranrfc", "39", "QVNTRANRFC", "/VANTOR/ORQ_TRAN_RFC", 1388, 500, 29, 6, 1386, 72},
    {"logngrp", "40", "QVNLOGNGRP", "/VANTOR/ORQ_LOGON_GROUPS", 668, 500, 22, 5, 666, 72},
    {"idocs", "41", "QVNIDOCS", "/VANTOR/ORQ_IDOCS", 1132, 500, 29, 6, 1130, 72},
    {"edifile", "42", "QVNEDIFILE", "/VANTOR/ORQ_EDI_FILE", 860, 50, 13, 5, 857, 72},
    {"logninf", "43", "QVNLOGNINF", "/VANTOR/ORQ_LOGON_INFORMATION", 648, 500, 23, 6, 645, 72},
    {"archive", "44", "QVNARCHIVE", "/VANTOR/ORQ_ARCHIVE", 588, 5, 30, 3, 585, 72},
    {"office", "45", "QVNOFFICE", "/VANTOR/ORQ_SAP_OFFICE", 1244, 500, 37, 6, 1242, 72},
    {"mtstate", "46", "QVNMTSTATE", "/VANTOR/ORQ_CCMS_MTE_STATE", 1352, 500, 26, 4, 1352, 72},
};

// Compares by position, so a table moved, added or dropped on one side only shows up here. The
// order is not that of the unit numbers: perf with "06" stands before osp with "05".
TEST(TableFigures, CatalogueHoldsTheTablesInRegistrationOrder) {
  auto tables = qvn::allTables();
  // Has to stop the test on a mismatch, since the loop below indexes kFigures with positions taken
  // from the catalogue.
  ASSERT_EQ(tables.size(), std::size(kFigures));
  for (size_t i = 0; i < tables.size(); ++i) {
    ASSERT_NE(tables[i], nullptr);
    EXPECT_STREQ(tables[i]->shortName, kFigures[i].shortName) << "position " << i;
  }
}

TEST(TableFigures, EveryTableMatchesItsFigures) {
  for (const TableFigures& f : kFigures) {
    SCOPED_TRACE(f.tableName);
    const qvn::TableDesc* t = qvn::findTable(f.tableName);
    // A fatal check, because every line below dereferences t. It ends the whole test, so tables
    // further down the list are not examined until this one is found.
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->shortName, f.shortName);
    EXPECT_STREQ(t->unit, f.unit);
    EXPECT_STREQ(t->application, "QVN");
    EXPECT_STREQ(t->tableName, f.tableName);
    EXPECT_STREQ(t->functionModule, f.functionModule);
    EXPECT_EQ(t->recordSize(), f.recordSize);
    EXPECT_EQ(t->growthStep, f.growthStep);
    EXPECT_EQ(t->columnCount(), f.columns);
    EXPECT_EQ(t->subsystem, f.subsystem);
    EXPECT_EQ(t->structureLength(), f.structureLength);
    EXPECT_EQ(t->sysidOffset, f.sysidOffset);
    EXPECT_STREQ(t->record.name, f.shortName);
    // The place of sysid is held twice, as a number in the table descriptor and as the offset of
    // the column itself. Both are compared with the same figure so that they cannot drift apart.
    const qvn::ColumnDesc* sysid = qvn::findColumn(t->record, "sysid");
    ASSERT_NE(sysid, nullptr);
    EXPECT_EQ(sysid->offset, f.sysidOffset);
    EXPECT_EQ(sysid->size, 3);
    EXPECT_EQ(sysid->type, COL_CHAR);
  }
}

// The rules every record follows, whatever its columns: the standard head,
// integers of 4 bytes on 4-byte boundaries, no overlap, the only bytes
// outside columns being those skipped before an integer or at the tail.
TEST(TableLayout, EveryRecordFollowsTheLayoutRule) {
  for (const qvn::TableDesc* t : qvn::allTables()) {
    SCOPED_TRACE(t->tableName);
    auto cols = t->record.columnList();
    // Three head columns and at least one column of the table's own. The check also keeps the
    // fixed indexes 0 to 2 below in range.
    ASSERT_GE(cols.size(), 4u);
    EXPECT_STREQ(cols[0].name, "originnode");
    EXPECT_EQ(cols[0].offset, 0);
    EXPECT_EQ(cols[0].size, 64);
    EXPECT_EQ(cols[0].type, COL_CHAR);
    EXPECT_STREQ(cols[1].name, "sampleno");
    EXPECT_EQ(cols[1].offset, 64);
    EXPECT_EQ(cols[1].type, COL_INT);
    EXPECT_STREQ(cols[2].name, "rowno");
    EXPECT_EQ(cols[2].offset, 68);
    EXPECT_EQ(cols[2].type, COL_INT);

    // end is the first byte after the column handled last, and widths adds up the column sizes
    // without any skipped bytes. Both depend on the columns being listed in the order of their
    // offsets.
    int end = 0, widths = 0;
    std::set<std::string> names;
    for (const qvn::ColumnDesc& c : cols) {
      SCOPED_TRACE(c.name);
      // insert reports false in second when the name is already in the set, which is how a
      // repeated column name is caught.
      EXPECT_TRUE(names.insert(c.name).second) << "duplicate column";
      EXPECT_TRUE(c.type == COL_INT || c.type == COL_CHAR || c.type == COL_UTF8);
      EXPECT_GT(c.size, 0);
      for (const char* p = c.name; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z');
      // An integer goes to the next multiple of 4, so fewer than 4 bytes may be skipped. In
      // QVNNUMSUMM, instance starts at 75 and is 20 long, so it ends at 95; maxentries follows at
      // 96 with one byte skipped.
      if (c.type == COL_INT) {
        EXPECT_EQ(c.size, 4);
        EXPECT_EQ(c.offset % 4, 0);
        EXPECT_GE(c.offset, end);
        EXPECT_LT(c.offset - end, 4);
      } else {
        // Character data needs no alignment, so such a column starts exactly where the one before
        // it ended. In QVNNUMSUMM, sysid takes bytes 72 to 74 and instance begins at 75.
        EXPECT_EQ(c.offset, end) << "a gap before a character column";
      }
      end = c.offset + c.size;
      widths += c.size;
    }
    // The structure length is the plain sum of the column widths. Skipped bytes do not count,
    // which is why it can be smaller than the record size.
    EXPECT_EQ(widths, t->structureLength());
    EXPECT_GE(t->recordSize(), end);
    // The tail is filled up to the next multiple of 4 and no further. In QVNUSERS the last column,
    // ipaddr6, ends at 761 + 64 = 825, so the record is 828 bytes long with 3 bytes of tail.
    EXPECT_LT(t->recordSize() - end, 4);
    EXPECT_EQ(t->recordSize() % 4, 0);
  }
}

// Named places the collection code and the placeholder rows rely on.
struct ColumnSpot {
  const char* table;
  // Zero-based position in the table's column list. A column inserted further up shifts it, even
  // when the name is still found.
  int index;
  const char* name;
  // A 0 here, in size or in type means that the value is not compared. The QVNGWYCONN row for
  // sapshcut, for example, checks index, name, size and type but leaves the offset open.
  int offset;
  int size;
  short type;
};

// The same column name can stand for different data in different tables, so each row names its
// table: number is a 4-byte integer in QVNJOBS but 10 characters in QVNCTS.
const ColumnSpot kSpots[] = {
    {"QVNALERTS", 9, "alr_num", 244, 4, COL_INT},
    {"QVNALERTS", 14, "sysid", 468, 3, COL_CHAR},
    {"QVNALERTS", 15, "instance", 471, 20, COL_CHAR},
    {"QVNALERTS", 18, "alertmsg", 547, 765, COL_UTF8},
    {"QVNALERTS", 23, "aluniqnum", 1400, 4, COL_INT},
    {"QVNALERTS", 27, "laction", 1780, 32, COL_CHAR},
    {"QVNALERTS", 31, "mtindex", 2329, 20, COL_CHAR},
    {"QVNARCHIVE", 4, "ospool", 76, 4, COL_INT},
    {"QVNARCHIVE", 28, "sapshcut", 429, 120, COL_UTF8},
    {"QVNCTSSTEP", 6, "retcode", 88, 4, COL_INT},
    {"QVNCTSSTEP", 7, "logname", 92, 0, 0},
    {"QVNPROCESS", 39, "systemlbl", 964, 37, COL_CHAR},
    {"QVNOSP", 22, "sysid", 408, 3, COL_CHAR},
    {"QVNSYS", 20, "samp_time", 173, 16, COL_CHAR},
    {"QVNSYS", 42, "instance", 679, 20, COL_CHAR},
    {"QVNSYS", 56, "udescript", 752, 180, COL_UTF8},
    {"QVNSYS", 86, "u2yn", 1256, 1, COL_CHAR},
    {"QVNSYS", 93, "hostip6", 1344, 64, COL_CHAR},
    {"QVNGWYSTAT", 21, "longreq", 156, 16, COL_CHAR},
    {"QVNGWYSTAT", 63, "sapshcut", 596, 120, COL_UTF8},
    {"QVNGWYSTAT", 64, "systemlbl", 716, 37, COL_CHAR},
    {"QVNMAP", 12, "sysid", 405, 3, COL_CHAR},
    {"QVNMAP", 14, "ulabel", 428, 96, COL_UTF8},
    {"QVNMAP", 16, "systemlbl", 644, 37, COL_CHAR},
    {"QVNGWYCONN", 31, "sapshcut", 0, 120, COL_UTF8},
    {"QVNGWYCONN", 34, "raddress6", 1257, 64, COL_CHAR},
    {"QVNLOCKS", 23, "systemlbl", 661, 37, COL_CHAR},
    {"QVNBUFFER", 3, "name", 72, 36, COL_CHAR},
    {"QVNBUFFER", 37, "sapshcut", 476, 120, COL_UTF8},
    {"QVNBUFFER", 41, "systemlbl", 605, 37, COL_CHAR},
    {"QVNEDIFILE", 5, "record", 176, 4, COL_INT},
    {"QVNEDIFILE", 10, "ufile", 401, 300, COL_UTF8},
    {"QVNEDIFILE", 12, "systemlbl", 821, 37, COL_CHAR},
    {"QVNUSERS", 9, "tcode", 145, 20, COL_CHAR},
    {"QVNUSERS", 11, "extsess", 184, 4, COL_INT},
    {"QVNUSERS", 24, "usesstitl", 496, 108, COL_UTF8},
    {"QVNUSERS", 27, "ipaddr6", 761, 64, COL_CHAR},
    {"QVNLOGNGRP", 5, "type", 95, 1, COL_CHAR},
    {"QVNLOGNGRP", 7, "maxresp", 116, 4, COL_INT},
    {"QVNLOGNGRP", 18, "uname", 385, 60, COL_UTF8},
    {"QVNLOGNGRP", 21, "altip6", 602, 64, COL_CHAR},
    {"QVNORADTL", 6, "critical", 104, 1, COL_CHAR},
    {"QVNORADTL", 26, "systemlbl", 507, 37, COL_CHAR},
    {"QVNORASUM", 3, "name", 72, 3, COL_CHAR},
    {"QVNORASUM", 24, "minfreemb", 528, 4, COL_INT},
    {"QVNNUMDTL", 17, "sapshcut", 417, 120, COL_UTF8},
    {"QVNNUMDTL", 18, "systemlbl", 537, 37, COL_CHAR},
    {"QVNNUMSUMM", 4, "instance", 75, 20, COL_CHAR},
    {"QVNNUMSUMM", 5, "maxentries", 96, 4, COL_INT},
    {"QVNNUMSUMM", 27, "systemlbl", 560, 37, COL_CHAR},
    {"QVNBDC", 12, "tottrans", 164, 4, COL_INT},
    {"QVNBDC", 29, "systemlbl", 615, 37, COL_CHAR},
    {"QVNJOBS", 4, "number", 104, 4, COL_INT},
    {"QVNJOBS", 9, "steps", 148, 4, COL_INT},
    {"QVNJOBS", 32, "jobcount", 911, 8, COL_CHAR},
    {"QVNUPDATES", 21, "ustatedscr", 616, 92, COL_UTF8},
    {"QVNCTS", 3, "number", 72, 10, COL_CHAR},
    {"QVNCTS", 8, "catgeory", 171, 12, COL_CHAR},
    {"QVNCTS", 15, "retcode", 208, 4, COL_INT},
    {"QVNDBALOGS", 10, "systemlbl", 597, 37, COL_CHAR},
    {"QVNDUMPS", 7, "lineno", 188, 4, COL_INT},
    {"QVNSLOG", 3, "time", 72, 0, 0},
    {"QVNSLOG", 23, "reccount", 960, 4, COL_INT},
    {"QVNIDOCS", 4, "number", 76, 4, COL_INT},
    {"QVNIDOCS", 28, "systemlbl", 1094, 37, COL_CHAR},
    {"QVNTRANRFC", 15, "size", 332, 4, COL_INT},
    {"QVNTRANRFC", 27, "qname", 1307, 72, COL_UTF8},
    {"QVNOFFICE", 18, "attach", 348, 4, COL_INT},
    {"QVNLOGNINF", 22, "ipaddr6", 581, 64, COL_CHAR},
    {"QVNSPOOL", 12, "copies", 220, 4, COL_INT},
    {"QVNSPOOL", 19, "totlreq", 260, 4, COL_INT},
    {"QVNSPOOL", 30, "systemlbl", 723, 37, COL_CHAR},
    {"QVNOUTPUT", 3, "number", 72, 4, COL_INT},
    {"QVNOUTPUT", 8, "pendtime", 176, 4, COL_INT},
    {"QVNPERF", 3, "servtype", 72, 12, COL_CHAR},
    {"QVNPERF", 6, "waittime", 92, 4, COL_INT},
    {"QVNPERF", 23, "instance", 379, 20, COL_CHAR},
    {"QVNPERF", 27, "steps", 560, 4, COL_INT},
    {"QVNTRANS", 21, "aggregat", 412, 6, COL_CHAR},
    {"QVNTRANS", 25, "memtot", 456, 4, COL_INT},
    {"QVNTRANS", 34, "dynpronum", 848, 4, COL_CHAR},
    {"QVNTRANS", 40, "dsrespth", 992, 4, COL_INT},
};

TEST(TableLayout, NamedColumnsSitWhereTheCodeExpectsThem) {
  for (const ColumnSpot& s : kSpots) {
    SCOPED_TRACE(std::string(s.table) + "." + s.name);
    const qvn::TableDesc* t = qvn::findTable(s.table);
    ASSERT_NE(t, nullptr);
    // Keeps the access by index on the next line inside the column list.
    ASSERT_LT(s.index, t->columnCount());
    const qvn::ColumnDesc& c = t->columns()[s.index];
    EXPECT_STREQ(c.name, s.name);
    if (s.offset != 0) {
      EXPECT_EQ(c.offset, s.offset);
    }
    if (s.size != 0) {
      EXPECT_EQ(c.size, s.size);
    }
    if (s.type != 0) {
      EXPECT_EQ(c.type, s.type);
    }
    // Compares addresses, not contents: the lookup by name has to return this very element of the
    // column array, so no other column may answer to the same name.
    EXPECT_EQ(qvn::findColumn(t->record, s.name), &c);
  }
}

// The struct members are the columns: same names, same places.
TEST(TableLayout, StructMembersMatchTheDescriptions) {
  // These checks run in the compiler, so a struct whose size or member offsets change stops the
  // build before a test can run. The numbers repeat those in kFigures and kSpots, and a deliberate
  // layout change has to be made in all these places.
  static_assert(sizeof(qvn_qvnctsstep_data_t) == 528);
  static_assert(offsetof(qvn_qvnctsstep_data_t, retcode) == 88);
  static_assert(offsetof(qvn_qvnctsstep_data_t, logname) == 92);
  static_assert(sizeof(qvn_qvnalerts_data_t) == 2352);
  static_assert(offsetof(qvn_qvnalerts_data_t, sysid) == 468);
  static_assert(offsetof(qvn_qvnalerts_data_t, alertmsg) == 547);
  static_assert(sizeof(qvn_qvnalerts_data_t::alertmsg) == 765);
  static_assert(offsetof(qvn_qvnsys_data_t, sysid) == 676);
  static_assert(sizeof(qvn_qvnbdc_data_t) == 652);
  static_assert(offsetof(qvn_qvnbdc_data_t, tottrans) == 164);
  static_assert(sizeof(qvn_qvnjobs_data_t::number) == 4 && sizeof(qvn_qvncts_data_t::number) == 10);

  using AlertTraits = qvn::RecordTraits<qvn_qvnalerts_data_t>;
  // Using the traits in static_assert also demands that they are compile-time constants. The
  // strings further down are compared at run time, as their text needs EXPECT_STREQ.
  static_assert(AlertTraits::recordSize == 2352);
  static_assert(AlertTraits::growthStep == 100);
  static_assert(AlertTraits::columnCount == 32);
  static_assert(AlertTraits::structureLength == 2346);
  static_assert(AlertTraits::subsystem == 3);
  static_assert(AlertTraits::sysidOffset == 468);
  EXPECT_STREQ(AlertTraits::shortName, "alerts");
  EXPECT_STREQ(AlertTraits::tableName, "QVNALERTS");
  EXPECT_STREQ(AlertTraits::functionModule, "/VANTOR/ORQ_ALERTS");
  EXPECT_STREQ(AlertTraits::unit, "02");
  // The traits and the catalogue must hand out one and the same descriptor object. Other tests
  // compare descriptors by address, so an equal copy would not do.
  EXPECT_EQ(&AlertTraits::desc(), qvn::findTable("alerts"));
  EXPECT_EQ(&AlertTraits::record(), &qvn::findTable("alerts")->record);

  using StepTraits = qvn::RecordTraits<qvn_qvnctsstep_data_t>;
  static_assert(StepTraits::recordSize == 528 && StepTraits::growthStep == 50);
  EXPECT_EQ(&StepTraits::desc(), qvn::findTable("QVNCTSSTEP"));
  EXPECT_EQ(qvn::findColumn(StepTraits::desc().record, "retcode")->offset,
            static_cast<short>(offsetof(qvn_qvnctsstep_data_t, retcode)));
}

// Each table answers to three names. The short name is looked up first, and the other two must
// lead to the same descriptor address.
TEST(FindTable, ByShortNameTableNameOrFunctionModule) {
  for (const TableFigures& f : kFigures) {
    SCOPED_TRACE(f.tableName);
    const qvn::TableDesc* t = qvn::findTable(f.shortName);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->tableName, f.tableName);
    EXPECT_EQ(qvn::findTable(f.tableName), t);
    EXPECT_EQ(qvn::findTable(f.functionModule), t);
  }
}

// Each name misses by one detail: case, a character too few or too many, a trailing blank or a
// newline. "/VANTOR/ORQ_HOSTS" has the form of a function module but belongs to no table in the
// catalogue.
TEST(FindTable, NamesMustMatchExactly) {
  for (const char* name :
       {"", "ALERTS", "qvnalerts", "QVNALERT", "QVNALERTSX", "/vantor/orq_alerts",
        "/VANTOR/ORQ_ALERTS ", "/VANTOR/ORQ_HOSTS", "alerts\n"})
    EXPECT_EQ(qvn::findTable(name), nullptr) << '"' << name << '"';
  // a string_view that is not NUL-terminated where the name ends
  std::string_view prefix("QVNMAPX", 6);
  // The view covers only the six characters "QVNMAP", while the memory behind it goes on with "X".
  // A lookup that read up to the NUL would search for "QVNMAPX" and find nothing.
  ASSERT_NE(qvn::findTable(prefix), nullptr);
  EXPECT_STREQ(qvn::findTable(prefix)->shortName, "map");
}

// Column lookup is looser than table lookup about case but just as strict about length: "sysi" and
// "sysidx" both fail beside an existing "sysid".
TEST(FindColumn, IgnoresCaseAndRejectsUnknownNames) {
  const qvn::RecordDesc& alerts = qvn::findTable("alerts")->record;
  const qvn::ColumnDesc* c = qvn::findColumn(alerts, "SYSID");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->offset, 468);
  EXPECT_EQ(qvn::findColumn(alerts, "SysId"), c);
  EXPECT_EQ(qvn::findColumn(alerts, "sysi"), nullptr);
  EXPECT_EQ(qvn::findColumn(alerts, "sysidx"), nullptr);
  EXPECT_EQ(qvn::findColumn(alerts, ""), nullptr);
  // Works in the other direction too: the record spells the name "Orq_transport" and the request
  // is in lower case. Index 11 is the last of its twelve columns.
  EXPECT_EQ(qvn::findColumn(qvn::versionInfoRecord(), "orq_transport"),
            &qvn::versionInfoRecord().columns[11]);
}

// --- the records that are not tables ---------------------------------------

struct FieldSpot {
  // Unlike in ColumnSpot, a 0 is a real expected value here: the first field of most of these
  // records lies at offset 0 and is checked there.
  const char* name;
  int offset;
  int size;
  short type;
};

// Takes the complete field list of a record in order, so a field missing from either side is an
// error. Record size and structure length are passed separately because they differ when bytes lie
// outside the fields.
void expectFields(const qvn::RecordDesc& r, int recordSize, int structureLength,
                  std::initializer_list<FieldSpot> fields) {
  SCOPED_TRACE(r.name);
  EXPECT_EQ(r.recordSize, recordSize);
  EXPECT_EQ(r.structureLength, structureLength);
  // Guards the indexing below. A failure leaves only this helper; the calling test goes on with
  // its own checks.
  ASSERT_EQ(r.columnCount, static_cast<int>(fields.size()));
  int i = 0;
  for (const FieldSpot& f : fields) {
    const qvn::ColumnDesc& c = r.columns[i++];
    EXPECT_STREQ(c.name, f.name);
    EXPECT_EQ(c.offset, f.offset) << f.name;
    EXPECT_EQ(c.size, f.size) << f.name;
    EXPECT_EQ(c.type, f.type) << f.name;
  }
}

// With character fields only, nothing is skipped: 36 + 4 + 12 + 70 = 122. The size is not a
// multiple of 4, so the tail rule of the tables does not apply to this record.
TEST(RfcRecords, HostRow) {
  expectFields(qvn::orqHostsRecord(), 122, 122,
               {{"name", 0, 36, COL_CHAR},
                {"prodcode", 36, 4, COL_CHAR},
                {"version", 40, 12, COL_CHAR},
                {"dbhost", 52, 70, COL_CHAR}});
  static_assert(sizeof(orq_hosts_row_t) == 122);
  EXPECT_EQ(&qvn::RecordTraits<orq_hosts_row_t>::desc(), &qvn::orqHostsRecord());
}

// Bytes 0 to 8 are part of the row but of no field. The record size is 9 + 259 = 268, while the
// structure length counts the 259 bytes of text alone.
TEST(RfcRecords, TextRowCarriesItsTextFromByteNine) {
  expectFields(qvn::orqGetTextRecord(), 268, 259, {{"text", 9, 259, COL_CHAR}});
  static_assert(offsetof(orq_get_text_row_t, text) == 9);
}

// length ends at 61 + 6 = 67, so one byte is skipped to put the integer typehandle at 68. That
// byte is the difference between the record size of 72 and the structure length of 71.
TEST(RfcRecords, FunctionParameterRow) {
  expectFields(qvn::orqFuncParmsRecord(), 72, 71,
               {{"function", 0, 30, COL_CHAR},
                {"name", 30, 30, COL_CHAR},
                {"kind", 60, 1, COL_CHAR},
                {"length", 61, 6, COL_CHAR},
                {"typehandle", 68, 4, COL_INT}});
}

// The names here carry capitals, which the column names of the tables may not. The widths follow
// one another without gaps and add up to 98.
TEST(RfcRecords, VersionInfo) {
  expectFields(qvn::versionInfoRecord(), 98, 98,
               {{"Sap_version", 0, 4, COL_CHAR},
                {"Sap_patchlevel", 4, 20, COL_CHAR},
                {"Sap_kernel", 24, 4, COL_CHAR},
                {"Sap_kernel_level", 28, 10, COL_CHAR},
                {"Os_type", 38, 10, COL_CHAR},
                {"Os_level", 48, 10, COL_CHAR},
                {"Db_type", 58, 10, COL_CHAR},
                {"Orq_version", 68, 2, COL_CHAR},
                {"Orq_release", 70, 2, COL_CHAR},
                {"Orq_fixpack", 72, 2, COL_CHAR},
                {"Orq_lafix", 74, 4, COL_CHAR},
                {"Orq_transport", 78, 20, COL_CHAR}});
}

// The nine fields end at 182 + 2 = 184, which is the structure length. The remaining 410 bytes of
// the 594 are described by no field.
TEST(RfcRecords, LogonRecordHoldsNineFieldsIn594Bytes) {
  expectFields(qvn::orqLogonRecord(), 594, 184,
               {{"sysname", 0, 7, COL_CHAR},
                {"host", 7, 65, COL_CHAR},
                {"sysnrc", 72, 3, COL_CHAR},
                {"gateway", 75, 65, COL_CHAR},
                {"gatewaysvc", 140, 33, COL_CHAR},
                {"client", 173, 4, COL_CHAR},
                {"language", 177, 3, COL_CHAR},
                {"tracec", 180, 2, COL_CHAR},
                {"closerfcc", 182, 2, COL_CHAR}});
  static_assert(sizeof(orq_logon_t) == 594);
}

TEST(RfcRecords, ReportLine) {
  expectFields(qvn::orqReportLineRecord(), 255, 255, {{"line", 0, 255, COL_CHAR}});
}

// --- decoder ----------------------------------------------------------------

std::string valueOf(const std::vector<qvn::DecodedField>& fields, const std::string& name) {
  // Returns the first field of that name. For an unknown name the ADD_FAILURE below marks the test
  // as failed, so the empty string returned then cannot pass for an empty column. It is used
  // because the fatal ASSERT macros need a function returning void.
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  ADD_FAILURE() << "no field " << name;
  return {};
}

TEST(DecodeRecord, FullCharacterColumnIntegersAndUtf8) {
  qvn_qvnalerts_data_t row;
  std::memset(&row, 0, sizeof row);
  // originnode full to its last byte, no terminator; sampleno follows at once
  std::memset(row.originnode, 'N', sizeof row.originnode);
  // Overwrites the first 11 of the 64 bytes and leaves 53 times 'N'. The decoder has to stop at
  // the column width; reading on for a NUL would run into the bytes of sampleno.
  std::memcpy(row.originnode, "SID_host_01", 11);
  row.sampleno = -5;
  row.rowno = INT_MAX;
  row.alr_num = INT_MIN;
  std::memcpy(row.alrclass, "System      ", 12);    // blank-padded, full
  std::memcpy(row.sysid, "+RF", 3);                 // full, 3 bytes
  std::memcpy(row.message, "Lost\tconn \\ x", 13);  // tab and backslash
  // The literal is split before "e" because a \x escape takes in every hex digit that follows:
  // written together, "\x9F" and "e" would be read as one escape.
  const char utf8[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC 5 \xF0\x9F\x98\x80 \xFF\xC3 end";
  // The length leaves out the NUL of the literal; the zeroed row supplies the end of the text.
  std::memcpy(row.alertmsg, utf8, sizeof utf8 - 1);
  std::memcpy(row.umessage, "\xC3\xBC", 2);        // UTF-8 column ending in a complete sequence
  std::memcpy(row.monset, "ab\xE2\x82", 4);        // truncated sequence at the end of the text
  std::memcpy(row.parameter, "caf\xC3\xA9", 5);    // UTF-8 bytes in a character column
  std::memcpy(row.instance, "inst\0garbage", 12);  // stops at the first NUL

  const qvn::RecordDesc& desc = qvn::RecordTraits<qvn_qvnalerts_data_t>::record();
  auto fields = qvn::decodeRecord(desc, &row, sizeof row);
  // One entry per column, in column order, including columns the test never filled.
  ASSERT_EQ(fields.size(), 32u);
  EXPECT_EQ(fields[0].name, "originnode");
  EXPECT_EQ(fields[0].type, COL_CHAR);
  EXPECT_EQ(fields[0].value, "SID_host_01" + std::string(53, 'N'));
  EXPECT_EQ(valueOf(fields, "sampleno"), "-5");
  EXPECT_EQ(valueOf(fields, "rowno"), "2147483647");
  EXPECT_EQ(valueOf(fields, "alr_num"), "-2147483648");
  EXPECT_EQ(valueOf(fields, "severity"), "0");
  // Trailing blanks are padding and are dropped, though the column is full and has no NUL.
  EXPECT_EQ(valueOf(fields, "alrclass"), "System");
  EXPECT_EQ(valueOf(fields, "sysid"), "+RF");
  // A control character comes out as \x and two hex digits, and a backslash is doubled so that it
  // cannot be taken for the start of such an escape.
  EXPECT_EQ(valueOf(fields, "message"), "Lost\\x09conn \\\\ x");
  // Valid sequences of two, three and four bytes pass unchanged. 0xFF can never start a sequence,
  // and 0xC3 is followed by a blank instead of a continuation byte, so each is escaped alone and
  // decoding resumes at the next byte.
  EXPECT_EQ(valueOf(fields, "alertmsg"),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC 5 \xF0\x9F\x98\x80 \\xFF\\xC3 end");
  EXPECT_EQ(valueOf(fields, "umessage"), "\xC3\xBC");
  EXPECT_EQ(valueOf(fields, "monset"), "ab\\xE2\\x82");
  // The same two bytes would be a valid character in a UTF-8 column. In a COL_CHAR column bytes of
  // this kind are escaped one by one.
  EXPECT_EQ(valueOf(fields, "parameter"), "caf\\xC3\\xA9");
  EXPECT_EQ(valueOf(fields, "instance"), "inst");
  EXPECT_EQ(valueOf(fields, "mtindex"), "");
}

TEST(DecodeRecord, RejectsMalformedUtf8Forms) {
  qvn_qvnarchive_data_t row;
  std::memset(&row, ' ', sizeof row);
  // The 8 bytes cover sampleno and rowno, which lie next to each other at 64 and 68. This puts the
  // two integers back to zero after the fill with blanks.
  std::memset(&row.sampleno, 0, 8);
  // overlong "/", a UTF-16 surrogate, a code point above U+10FFFF, a lone continuation byte
  const char bad[] = "\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\x80";
  std::memcpy(row.sapshcut, bad, sizeof bad - 1);
  auto fields =
      qvn::decodeRecord(qvn::RecordTraits<qvn_qvnarchive_data_t>::record(), &row, sizeof row);
  // Every byte of a rejected sequence is escaped separately, not just the first. The bars come
  // through unchanged, which shows that decoding picks up again right after each bad sequence.
  EXPECT_EQ(valueOf(fields, "sapshcut"), "\\xC0\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\x80");
  EXPECT_EQ(valueOf(fields, "originnode"), "");  // all blanks
}

TEST(DecodeRecord, LeavesOutColumnsBeyondTheGivenLength) {
  qvn_qvnarchive_data_t row;
  std::memset(&row, 0, sizeof row);
  row.ospool = 7;
  const qvn::RecordDesc& desc = qvn::RecordTraits<qvn_qvnarchive_data_t>::record();
  // Five columns fit: the three of the head, sysid at 72 and ospool at 76 to 79.
  auto fields = qvn::decodeRecord(desc, &row, 80);  // ospool ends at 80
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields.back().name, "ospool");
  EXPECT_EQ(fields.back().value, "7");
  // With 79 bytes the last byte of ospool is missing, and the column is left out whole instead of
  // being decoded from three bytes.
  EXPECT_EQ(qvn::decodeRecord(desc, &row, 79).size(), 4u);
  EXPECT_TRUE(qvn::decodeRecord(desc, &row, 0).empty());
  // A null row gives an empty result even when the length passed with it is not zero.
  EXPECT_TRUE(qvn::decodeRecord(desc, nullptr, sizeof row).empty());
}

TEST(DecodeRecord, ReadsIntegersFromUnalignedBuffers) {
  // The buffer is aligned to 4 and the row starts one byte in, so retcode lies at 89 in the buffer
  // and is certain to be misaligned. The extra byte in the size keeps the end of the row inside
  // the array.
  alignas(4) unsigned char buf[sizeof(qvn_qvnctsstep_data_t) + 1] = {};
  unsigned char* row = buf + 1;
  int v = -88;
  // Copied with memcpy because storing through an int pointer at a misaligned address is undefined
  // behaviour.
  std::memcpy(row + offsetof(qvn_qvnctsstep_data_t, retcode), &v, sizeof v);
  auto fields =
      qvn::decodeRecord(qvn::findTable("ctsstep")->record, row, sizeof(qvn_qvnctsstep_data_t));
  EXPECT_EQ(valueOf(fields, "retcode"), "-88");
}

TEST(DecodeRecord, HostRow) {
  orq_hosts_row_t h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.name, "QV1_host1_00", 12);
  // Fills all four bytes of prodcode and leaves no room for a NUL, so the width of the field ends
  // the text.
  std::memcpy(h.prodcode, "STCI", 4);
  auto fields = qvn::decodeRecord(qvn::orqHostsRecord(), &h, sizeof h);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].value, "QV1_host1_00");
  EXPECT_EQ(fields[1].value, "STCI");
  EXPECT_EQ(fields[3].value, "");
}

}  // namespace

namespace {

// The argument serves only to deduce the types. The pack expands in the order of the type list, so
// the vector has one descriptor pointer per struct in that same order.
template <class... T>
std::vector<const qvn::TableDesc*> descsOf(qvn::TypeList<T...>) {
  return {&qvn::RecordTraits<T>::desc()...};
}

// Compares addresses, so each struct in the type list has to lead to the very descriptor the
// catalogue holds at that position. A struct added to only one of the two lists fails on the
// sizes.
TEST(AllTableRecords, ListsTheStructsInRegistrationOrder) {
  auto fromTypes = descsOf(qvn::AllTableRecords{});
  auto tables = qvn::allTables();
  ASSERT_EQ(fromTypes.size(), tables.size());
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(fromTypes[i], tables[i]) << i;
}

}  // namespace

namespace {

// Runs the decoder over every table with a buffer of exactly the record size, so no column may be
// left out for lack of length. A zero integer gives "0", while a text column that starts with a
// NUL gives an empty string.
TEST(DecodeRecord, ZeroRowOfEveryTableDecodesToEmptyTextsAndZeros) {
  for (const qvn::TableDesc* t : qvn::allTables()) {
    SCOPED_TRACE(t->tableName);
    std::vector<unsigned char> row(static_cast<size_t>(t->recordSize()), 0);
    auto fields = qvn::decodeRecord(t->record, row.data(), row.size());
    // Must hold before the loop, which uses the column index on the decoded fields as well.
    ASSERT_EQ(static_cast<int>(fields.size()), t->columnCount());
    for (int i = 0; i < t->columnCount(); ++i) {
      EXPECT_EQ(fields[i].name, t->columns()[i].name);
      EXPECT_EQ(fields[i].type, t->columns()[i].type);
      EXPECT_EQ(fields[i].value, t->columns()[i].type == COL_INT ? "0" : "");
    }
  }
}

}  // namespace
