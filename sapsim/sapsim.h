// The simulated SAP system: application servers, a message server with logon
// groups, users, the "/VANTOR/" function modules (see functions.h), fault
// injection and a journal. Listens on loopback addresses only.
//
// Control commands (SapSim::control, or the `sapsimctl` client over the
// control port; one command per line, answer "OK ..." or "ERR ..." followed
// by output lines and a line "."). FM is a function-module name or "*" for
// every one. Every fault command takes these qualifiers (KEY=VALUE words):
//   times=N          the fault happens N times, then is gone (default: until
//                    "reset")
//   server=NAME|HOST only on connections to that application server
//   node=SUBNODE     only calls for that subnode (their ORQ_ORIGIN, marker
//                    and trailing blanks dropped)
//   every=N          only every N-th matching event (the N-th, 2N-th, ...)
//   chance=P         each matching event with P percent chance, drawn from a
//   [seed=S]         generator of its own seeded with S (default 1): the
//                    same seed gives the same faults in the same order
// `reset` drops every fault, opens every listener and restores the host list.
//   help | status | reset
//   server down|up NAME|HOST|all     listener closed (connections refused,
//                                    open connections dropped) / reopened
//   msgserver down|up
//   msgserver hang                   lookups are never answered (until reset,
//                                    the caller disconnects or the stop)
//   drop [NAME|all]                  drop the open connections now
//   slow FM MS [times=N]             answer after MS milliseconds
//   hang FM [times=N]                never answer (until reset or the caller
//                                    disconnects)
//   dropcall FM [times=N]            drop the connection when FM is called
//   fail FM RC [EXCEPTION] [times=N] the call ends with RC 1, 2 or 3
//   logon fail [USER] [times=N]      opens fail with RFC_ERROR_LOGON_FAILURE
//   logon hang [USER]                an open (logon) is never answered
//   verify fail [RC [EXCEPTION]] [times=N]  "/VANTOR/ORQ_VERIFY_LOGON" fails
//   codepage fail [times=N]          RfcSetCodePage is refused
//   libexc open|call|codepage|close|cpyline [FM] [ROW] [times=N]
//                                    the library raises RfcLibraryException
//                                    in that function (cpyline: when row ROW,
//                                    default 1, of FM's result is copied)
//   fatal open|call|codepage [FM] [times=N]  fatal library error (the
//                                    library calls its error handler)
//   malformed zerowidth|width [FM] [times=N]  the answer's tables are
//                                    malformed: width 0 with 4294967295 rows
//                                    and no bytes / rows one byte wider than
//                                    the caller's table
//   malformed truncated|garbage [FM] the answer frame ends after half its
//                                    bytes / bytes that are no frame come
//                                    instead; then the connection closes
//   malformed oversized [FM] [MIB]   the answer announces MIB MiB (default
//                                    3072) and carries only its bytes
//                                    before the rows; then the connection
//                                    closes
//   hosts                            the rows "/VANTOR/ORQ_HOSTS" lists now
//   hosts add NAME PRODUCT VERSION [DBHOST]   adds (or replaces) a row
//   hosts remove NAME                drops a row
//   meta structlen FM LEN            STRUCTURE_LENGTH row of FM says LEN
//   meta nolength FM                 no STRUCTURE_LENGTH row for FM
//   meta unknown NAME                extra STRUCTURE_LENGTH row for NAME
//   meta transport TEXT              VERSION_INFO Orq_transport is TEXT
//   meta params5 FM                  FM has five import parameters
//   meta fields FM N                 FM's structure has N field rows
//   meta fail RC [EXCEPTION] [times=N]  "/VANTOR/ORQ_FUNC_PARMS" fails
//   journal [N] | journal clear      print (the last N) entries / clear
#pragma once

#include "config.h"
#include "functions.h"
#include "journal.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qvn::sapsim {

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
