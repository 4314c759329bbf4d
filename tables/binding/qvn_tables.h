// Registration entry points of the agent's 45 tables.
//
// The table loader calls each of these once, in the order of
// QVN_FOR_EACH_TABLE below, before the framework asks any table for data.
// Each one creates the table's single manager, keeps it in
// qvn_qvn<t>_static_manager and hands it to TableManager::RegisterWithManager;
// it returns that call's result (0 when registered), or 0x21060002 when the
// manager could not be created.
#ifndef QVN_TABLES_H
#define QVN_TABLES_H

// Status codes of the table binding.
#define QVN_STATUS_NO_MANAGER 0x21060002u  // the manager could not be created
#define QVN_STATUS_BAD_COLUMN 0x21060007u  // column index out of range

// The 45 tables by short name, in the order the loader registers them.
// clang-format off
#define QVN_FOR_EACH_TABLE(X)                                                   \
  X(alerts) X(sys) X(map) X(perf) X(osp) X(trans) X(jobs) X(joblog) X(cts)      \
  X(ctsobj) X(ctsstep) X(ctslog) X(slog) X(sdetail) X(spool) X(output)          \
  X(fsystem) X(buffer) X(bdc) X(bdclog) X(orasum) X(oradtl) X(r3actn)           \
  X(period) X(users) X(usrinfo) X(process) X(dumps) X(locks) X(updates)         \
  X(gwyconn) X(gwystat) X(numsumm) X(numdtl) X(devtrac) X(saprout) X(dbalogs)   \
  X(tranrfc) X(logngrp) X(idocs) X(edifile) X(logninf) X(archive) X(office)     \
  X(mtstate)
// clang-format on

#define QVN_DECLARE_TABLE_INIT(t) unsigned qvn_qvn##t##_init();
QVN_FOR_EACH_TABLE(QVN_DECLARE_TABLE_INIT)
#undef QVN_DECLARE_TABLE_INIT

#endif
