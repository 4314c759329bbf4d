// The simulated SAP system: application servers, a message server with logon
// groups, users, the "/VANTOR/" function modules (see functions.h), fault
// injection and a journal. Listens on loopback addresses only.
//
// Control commands (SapSim::control, or the `sapsimctl` client over the
// control port; one command per line, answer "OK ..." or "ERR ..." followed
// by output lines and a line "."). FM is a function-module name or "*" for
// every one. Every fault command takes the qualifiers of kFaultQualifiers.
// The commands are listed below (kControlCommands): `help` answers that list,
// `sapsimctl --help` prints it, and a line whose first word is none of it is
// refused.
#pragma once

#include "config.h"
#include "functions.h"
#include "journal.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::sapsim {

// One control command: its words and arguments, and what it does.
struct ControlCommand {
  std::string_view synopsis;  // first word(s), "|" between alternatives
  std::string_view what;
};

// Every control command the simulator accepts: the core's, then those the
// table data answers (sapsim/tables/table_sim.h).
inline constexpr ControlCommand kControlCommands[] = {
    {"help", "this list"},
    {"status", "the listeners, open connections and faults in force"},
    {"reset", "drops every fault, opens every listener, restores the host list"},
    {"server down|up NAME|HOST|all",
     "listener closed (connections refused, open connections dropped) / reopened"},
    {"msgserver down|up", "the message server's listener closed / reopened"},
    {"msgserver hang",
     "lookups are never answered (until reset, the caller disconnects or the stop)"},
    {"drop [NAME|all]", "drops the open connections now"},
    {"slow FM MS", "answers after MS milliseconds"},
    {"hang FM", "never answers (until reset or the caller disconnects)"},
    {"dropcall FM", "drops the connection when FM is called"},
    {"fail FM RC [EXCEPTION]", "the call ends with RC 1, 2 or 3"},
    {"logon fail [USER]", "opens fail with RFC_ERROR_LOGON_FAILURE"},
    {"logon hang [USER]", "an open (logon) is never answered"},
    {"verify fail [RC [EXCEPTION]]", "\"/VANTOR/ORQ_VERIFY_LOGON\" fails"},
    {"codepage fail", "RfcSetCodePage is refused"},
    {"libexc open|call|codepage|close|cpyline [FM] [ROW]",
     "the library raises RfcLibraryException in that function (cpyline: when row ROW, "
     "default 1, of FM's result is copied)"},
    {"fatal open|call|codepage [FM]", "fatal library error (the library calls its error handler)"},
    {"malformed zerowidth|width [FM]",
     "the answer's tables are malformed: width 0 with 4294967295 rows and no bytes / rows one "
     "byte wider than the caller's table"},
    {"malformed truncated|garbage [FM]",
     "the answer frame ends after half its bytes / bytes that are no frame come instead; then "
     "the connection closes"},
    {"malformed oversized [FM] [MIB]",
     "the answer announces MIB MiB (default 3072) and carries only its bytes before the rows; "
     "then the connection closes"},
    {"hosts", "the rows \"/VANTOR/ORQ_HOSTS\" lists now"},
    {"hosts add NAME PRODUCT VERSION [DBHOST]", "adds (or replaces) a row"},
    {"hosts remove NAME", "drops a row"},
    {"meta structlen FM LEN", "the STRUCTURE_LENGTH row of FM says LEN"},
    {"meta nolength FM", "no STRUCTURE_LENGTH row for FM"},
    {"meta unknown NAME", "an extra STRUCTURE_LENGTH row for NAME"},
    {"meta transport TEXT", "VERSION_INFO Orq_transport is TEXT"},
    {"meta params5 FM", "FM has five import parameters"},
    {"meta fields FM N", "FM's structure has N field rows"},
    {"meta fail RC [EXCEPTION]", "\"/VANTOR/ORQ_FUNC_PARMS\" fails"},
    {"journal [N] | journal clear", "prints (the last N) entries / clears them"},
    {"alert add [node=SUBNODE] COLUMN=VALUE ...", "raises an alert; answers number=N"},
    {"alert change N COLUMN=VALUE ...", "changes alert N (a new alerttime unless given)"},
    {"alert delete N", "deletes alert N"},
    {"alert list", "the open alerts"},
    {"alerts period=SECONDS | retention=DURATION",
     "the collector period in the alert rows / how long deletion rows are listed"},
    {"execute|notify [when.PARAM=VALUE ...] [retcode=N] [line=\"...\" ...] "
     "[fail=1|2|3 [exception=NAME] [message=TEXT]] [times=N]",
     "adds a script of \"/VANTOR/ORQ_EXECUTE\" / \"/VANTOR/ORQ_NOTIFY\" (the newest wins)"},
    {"execute|notify clear", "drops the scripts"},
    {"execute|notify calls", "the last calls received"},
    {"rows add TABLE [node=SUBNODE|*] [at=TIME] COLUMN=VALUE ...", "adds a row"},
    {"rows clear TABLE [node=SUBNODE]", "drops the rows"},
    {"rows generate TABLE [count=N] [every=DURATION|0]", "generated demo rows"},
    {"text NUMBER [lang=E] \"TEXT\"", "a text of \"/VANTOR/ORQ_GET_TEXT\""},
    {"fixture load PATH", "reads a fixture file or directory"},
};

// The KEY=VALUE words every fault command takes (after its arguments).
inline constexpr std::string_view kFaultQualifiers =
    "  times=N            the fault happens N times, then is gone (default: until reset)\n"
    "  server=NAME|HOST   only on connections to that application server\n"
    "  node=SUBNODE       only calls for that subnode (their ORQ_ORIGIN, marker and trailing\n"
    "                     blanks dropped)\n"
    "  every=N            only every N-th matching event (the N-th, 2N-th, ...)\n"
    "  chance=P [seed=S]  each matching event with P percent chance, drawn from a generator of\n"
    "                     its own seeded with S (default 1): the same seed gives the same\n"
    "                     faults in the same order\n";

// The commands of kControlCommands, one or two lines each, and the
// qualifiers of a fault: what `help` answers and `sapsimctl --help` prints.
std::string controlHelp();
// Whether `word` (any case) is the first word of a command of kControlCommands.
bool isControlWord(std::string_view word);

struct Options {
  std::string fixtureDir;  // "" = defaultFixtureDir()
  bool ephemeral = false;  // every listener on port 0
  std::string controlHost = "127.0.0.1";
  int controlPort = 3690;   // 0 = ephemeral, -1 = no control listener
  std::string journalFile;  // also append journal lines here
  std::string portsFile;    // write the ports here once listening
};

struct ListenerInfo {
  std::string name;  // server name, "msgserver" or "control"
  std::string host;
  int port = 0;
  std::string sysnr;
};

// Metadata faults in force (set with the "meta" control commands).
struct MetaFaults {
  std::map<std::string, int> structureLength;  // FM -> reported length
  std::set<std::string> noLength;              // FMs without a STRUCTURE_LENGTH row
  std::vector<std::string> unknown;            // extra STRUCTURE_LENGTH rows
  std::optional<std::string> transport;        // VERSION_INFO Orq_transport
  std::set<std::string> fiveParams;            // FMs with five import parameters
  std::map<std::string, int> fieldCount;       // FM -> number of field rows
};

class SapSim {
 public:
  // Loads the fixtures of opts.fixtureDir (errors go to loadErrors()).
  explicit SapSim(Options opts);
  // Uses `cfg` as it is (no fixture files).
  SapSim(SystemConfig cfg, Options opts);
  ~SapSim();
  SapSim(const SapSim&) = delete;
  SapSim& operator=(const SapSim&) = delete;

  const std::vector<std::string>& loadErrors() const;

  // Opens every listener and starts serving; false with `error` when a
  // listener cannot be opened.
  bool start(std::string& error);
  void stop();

  // Listeners with their actual ports (valid after start()).
  std::vector<ListenerInfo> listeners() const;
  ListenerInfo server(const std::string& nameOrHost) const;  // port 0 when unknown
  int messageServerPort() const;
  int controlPort() const;

  const SystemConfig& config() const;
  FunctionRegistry& functions();
  Journal& journal();
  MetaFaults metaFaults() const;
  // The host list as it stands (the fixtures' rows, changed by "hosts").
  std::vector<HostRow> hostRows() const;

  // Runs one control command; `ok` tells OK/ERR. The answer holds the output
  // lines (without the OK/ERR line and the final ".").
  std::string control(const std::string& command, bool& ok);
  // Same, throwing std::runtime_error on ERR (for tests).
  std::string control(const std::string& command);

  // Adds commands the core does not know (the table data, the alert store...):
  // an extension answers std::nullopt for a line that is not its own, else the
  // output, with `ok` set. Extensions are asked in the order they were added.
  using ControlExtension =
      std::function<std::optional<std::string>(const std::string& line, bool& ok)>;
  void addControlExtension(ControlExtension extension);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Registers the built-in function modules ("/VANTOR/ORQ_VERIFY_LOGON",
// "/VANTOR/ORQ_FUNC_PARMS", "/VANTOR/ORQ_HOSTS"); SapSim's constructor calls it.
void registerBuiltins(SapSim& sim);
// Registers every further function module of the sapsim program
// (sapsim/modules.cpp).
void registerAllFunctions(SapSim& sim);

}  // namespace qvn::sapsim
