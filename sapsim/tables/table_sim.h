// The simulated SAP system's data function modules: the 45 table modules,
// "/VANTOR/ORQ_GET_TEXT", and the action modules "/VANTOR/ORQ_EXECUTE" and
// "/VANTOR/ORQ_NOTIFY", with the stores they answer from.
//
//   auto tables = qvn::sapsim::registerTableFunctions(sim);   // demo fixtures
//   tables->alerts().add({{"message", "CPU at 99%"}}, tables->now());
//   tables->control("alert delete 1000", ok);
//
// Import parameters (the agent's arguments by position, see functions.h for
// the typing rule). Every per-subnode module takes "ORQ_ORIGIN": a marker
// character (' ', '\', '!') and the subnode name, or the bare name, or "ALL"
// where the agent sends that; the marker is dropped.
//   period-window modules   ORQ_ORIGIN, ORQ_PERIOD_START, ORQ_PERIOD_END
//     "/VANTOR/ORQ_OUTPUT"        ORQ_ORIGIN, ORQ_NUMBER (INT spool number), ORQ_PERIOD_START,
//     ORQ_PERIOD_END
//     "/VANTOR/ORQ_RESP_TIME"     ... ORQ_PERIOD_END, ORQ_INSTANCE
//     "/VANTOR/ORQ_TRAN_PERF"     ... ORQ_PERIOD_END, ORQ_AGGREGATE
//   "/VANTOR/ORQ_BDC_LOG"         ORQ_ORIGIN, ORQ_SESSION, ORQ_QUEUEID
//   "/VANTOR/ORQ_CTS_LOG"         ORQ_ORIGIN, ORQ_TRANSPORT, ORQ_LOGNAME
//   "/VANTOR/ORQ_CTS_OBJECTS", "/VANTOR/ORQ_CTS_STEPS"   ORQ_ORIGIN, ORQ_TRANSPORT
//   "/VANTOR/ORQ_FILE_SYSTEM"     ORQ_ORIGIN, ORQ_INSTANCE, ORQ_FILESYSTEM
//   "/VANTOR/ORQ_JOB_LOG"         ORQ_ORIGIN, ORQ_JOBCOUNT (decimal text), ORQ_JOBNAME
//   "/VANTOR/ORQ_SET_PERIOD"      ORQ_ORIGIN, ORQ_PERIOD_START, ORQ_PERIOD_END, ORQ_FUNCTION
//   "/VANTOR/ORQ_SYS_DETAIL"      ORQ_ORIGIN, ORQ_ENTRY_TIME, ORQ_RECNUM, ORQ_INSTANCE
//   "/VANTOR/ORQ_USER_INFORMATION" ORQ_ORIGIN, ORQ_USERID, ORQ_CLIENT ("N/A" selects all)
//   "/VANTOR/ORQ_CCMS_MTE_STATE"  ORQ_ORIGIN ("ALL"), ORQ_MONSET, ORQ_MONITOR, ORQ_MTE_NUMBER
//   (text, "0" all)
//   "/VANTOR/ORQ_ALERTS"          ORQ_ORIGIN ("ALL" or a subnode), ORQ_LANGUAGE
//   "/VANTOR/ORQ_R3_ACTION"       ORQ_ORIGIN, ORQ_ACTION
//   "/VANTOR/ORQ_MAP"             none
//   "/VANTOR/ORQ_GET_TEXT"        ORQ_TEXT_ID, ORQ_LANGUAGE
//   the other current-state modules   ORQ_ORIGIN
// A period-window module answers the rows whose moments fall in the window
// [start, end) it received, and its journal entry ends with that window
// ("window=START..END", "open" for a side without a bound). A period bound
// that is present but no time stamp fails the call with the exception
// "INVALID_PERIOD". Rows go out packed (functions.h), numbered
// (`rowno` from 1, `sampleno` counting the calls of the module).
//
// Fixture files (sapsim/fixtures/tables/*.txt, read in name order; format of
// fixture_text.h):
//   table NAME                     rows below belong to this table (short name
//                                  "jobs", table "QVNJOBS" or module name)
//   generate [count=N] [every=DURATION|0]
//                                  generated demo rows of that table: N per
//                                  subnode, or one per subnode every DURATION
//                                  for period-window tables; 0 = none
//   row [node=SUBNODE|*] [at=TIME] COLUMN=VALUE ...
//                                  one row (per subnode for "*", the default);
//                                  columns not given are made up; `at` is the
//                                  event moment of period-window rows
//                                  (16-digit stamp, "now", or "-5m", "-2h",
//                                  "-1d30m" from the moment of loading)
//   alert [node=SUBNODE] COLUMN=VALUE ...      an open alert
//   alerts [period=SECONDS] [retention=DURATION] collector period in alert rows;
//                                  how long deletion rows are listed
//   text NUMBER [lang=E] "TEXT"    a text of "/VANTOR/ORQ_GET_TEXT"
//   execute|notify [when.PARAM=VALUE ...] [retcode=N] [line="..." ...]
//                  [fail=1|2|3 [exception=NAME] [message=TEXT]] [times=N]
//                                  a script of "/VANTOR/ORQ_EXECUTE"/"_NOTIFY"
//
// Control commands (TableSim::control; the same words as the fixture lines):
//   alert add [node=..] COLUMN=VALUE ...   -> "number=N"
//   alert change N COLUMN=VALUE ...        new alerttime unless given
//   alert delete N
//   alert list
//   alerts period=SECONDS | retention=DURATION
//   execute|notify [when...] retcode=N ...  add a script (newest wins)
//   execute|notify clear                    drop the scripts
//   execute|notify calls                    the last calls received
//   rows add TABLE [node=..] [at=..] COLUMN=VALUE ...
//   rows clear TABLE [node=SUBNODE]
//   rows generate TABLE [count=N] [every=DURATION|0]
//   text NUMBER [lang=E] "TEXT"
//   fixture load PATH                       a fixture file or directory
#pragma once

#include "action_scripts.h"
#include "alert_store.h"
#include "demo_gen.h"
#include "fixture_text.h"
#include "row_store.h"
#include "sim_time.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvn::sapsim {

class SapSim;
class FunctionRegistry;

struct TableSimOptions {
  std::string fixtureDir;          // "" = defaultTableFixtureDir(); "none" = no fixture files
  uint64_t seed = 1;               // of the generated rows
  std::function<SimTime()> clock;  // "now" of the SAP side; default the system clock
};

// The fixture set compiled in (sapsim/fixtures/tables).
std::string defaultTableFixtureDir();

class TableSim {
 public:
  TableSim(std::vector<SimSubnode> subnodes, TableSimOptions opts = {});

  // Errors of the fixture files read by the constructor ("file:line: ...").
  const std::vector<std::string>& loadErrors() const { return loadErrors_; }
  // Reads more fixtures; returns their errors (the good lines take effect).
  std::vector<std::string> loadText(std::string_view text, const std::string& name);
  std::vector<std::string> loadPath(const std::string& fileOrDir);

  const std::vector<SimSubnode>& subnodes() const { return rows_.subnodes(); }
  RowStore& rows() { return rows_; }
  AlertStore& alerts() { return alerts_; }
  ActionScripts& scripts() { return scripts_; }

  void setText(const std::string& number, const std::string& language, const std::string& text);
  // "" when there is none (the language "" picks any).
  std::string text(const std::string& number, const std::string& language) const;

  SimTime now() const;
  void setClock(std::function<SimTime()> clock);

  // One control command (see above); `ok` tells OK/ERR; returns the output.
  std::string control(const std::string& line, bool& ok);
  // True when the command's first word belongs to this library ("alert",
  // "alerts", "execute", "notify", "rows", "text", "fixture").
  static bool isControlCommand(const std::string& line);

  // Registers the 48 function modules in `registry`; the handlers keep
  // `self` alive.
  static void registerFunctions(const std::shared_ptr<TableSim>& self, FunctionRegistry& registry);

  // Next sample number of a function module (counts its calls).
  int32_t nextSample(const TableDesc& table);

 private:
  struct Cursor {
    const TableDesc* table = nullptr;
  };
  std::vector<std::string> applyFixture(const FixtureText& ft);
  bool apply(const Directive& d, Cursor& cur, std::string& error, std::string& output);
  bool addRows(const TableDesc& table, const Directive& d, size_t firstValue, std::string& error,
               std::string& output);
  bool addScript(ActionKind kind, const Directive& d, std::string& error);

  TableSimOptions opts_;
  RowStore rows_;
  AlertStore alerts_;
  ActionScripts scripts_;
  std::vector<std::string> loadErrors_;
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> texts_;  // (number, language) -> text
  std::function<SimTime()> clock_;
  std::map<const TableDesc*, int32_t> samples_;  // under m_
};

// Creates the stores for the system of `sim` (its "/VANTOR/ORQ_HOSTS" rows
// are the subnodes), reads the fixtures and registers the function modules
// in sim.functions(). Fixture errors are in loadErrors() of the result.
std::shared_ptr<TableSim> registerTableFunctions(SapSim& sim, TableSimOptions opts = {});

// The stores registered last for `sim` (nullptr when none, or when the
// simulator has let them go), so that code which did not register them, such
// as a control command, reaches them.
std::shared_ptr<TableSim> tablesOf(const SapSim& sim);

}  // namespace qvn::sapsim
