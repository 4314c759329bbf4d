// The agent runtime's own steps: the texts of the product, the start steps of
// main, naming and subnode registration, the re-registration thread, signals
// and the stop. PlMain (qvnagent.h) strings them together.
#pragma once

#include <signal.h>

#include <string>

#include "qvnmain.h"

// Product texts (banner, message 035, and the version argument of every
// "/VANTOR/ORQ_HOSTS" call).
inline constexpr char PRODUCTNAME[] = "Monitoring Agent for Kelto";
inline constexpr char PRODUCTPREFIX[] = "QVN";
inline constexpr char PRODUCTVERSION[] = "620";
inline constexpr char PRODUCTREVISION[] = "0000";

// The function module listing the SAP systems, instances and groups.
inline constexpr char QVN_HOSTS_FUNCTION[] = "/VANTOR/ORQ_HOSTS";

// --- Start steps of main ------------------------------------------------

// The directory part of argv0 (up to, not including, its last "/", on
// Windows its last backslash), or nothing (false) when argv0 holds none.
bool AgentDirectory(const char* argv0, std::string* directory);
// Puts QVN_AGENTPATH=<directory of argv0> into the environment, with storage
// that lives as long as the process; nothing when argv0 has no "/".
void SetAgentPath(const char* argv0);
// Reads the RFC library's release and patch level, traces them and sets
// WOGN_INTERFACELIST_IPV6=- for a release below 7100. Returns the release.
int CheckRfcLibrary();
// The part of CheckRfcLibrary that depends on the release alone.
void ApplyRfcRelease(int release);

// --- Naming and subnode registration -------------------------------------

// Names the agent (subsystem id, separator, node type, host name), registers
// one subnode per "/VANTOR/ORQ_HOSTS" row into SubNodes, writes "Agent
// started." and the pending agent messages to the framework log, and checks
// for the central instance and sets the logon language. Runs once, on the
// thread that will enter the framework loop, before any other agent thread.
void NameAgentAndRegisterSubnodes();

// The SAP host's part of the subsystem id when SAP listed no host row: a
// numeric address becomes its reverse name (else the framework's host name),
// a name is cut at its first dot, and an empty host gives the framework's
// host name.
std::string SapHostNamePart(std::string sapHost);

// One re-registration pass: registers names that appeared since, and
// replaces the active flags by the names this pass reported. Returns the
// number of host rows read.
int SubnodeRegisterPass();

// Seconds between re-registration passes: PLOSK_HEARTBEAT minutes (cut at its
// first blank), 10 minutes when it is unset or not a positive whole number.
int HeartbeatSeconds();
// Seconds of a PLOSK_HEARTBEAT value (cut at its first blank); 0 for anything
// but a positive whole number of minutes whose seconds fit an int.
int HeartbeatSecondsFrom(const char* value);

// The body of the re-registration thread: waits one interval, runs a pass,
// and so on until StopSubnodeRegister. The argument is not used.
void* SubnodeRegister(void* argument);
// Starts the re-registration thread (one per process). Returns 0 when it runs.
int StartSubnodeRegister();
// Wakes the thread, lets a pass in progress finish, and joins it.
void StopSubnodeRegister();

// --- Signals and stop ------------------------------------------------------

// Unblocks SIGINT, SIGTERM, SIGABRT and SIGHUP for the calling thread and the
// threads it starts later, installs CleanUp for the first three unless they
// are ignored, and stacktrace_handler for SIGHUP always. Starts the thread
// that writes the trace lines about caught signals. On Windows it installs
// the console control handler instead: Ctrl+C, Ctrl+Break and the closing of
// the console window ask the framework to stop (the service is stopped
// through the service control).
void InstallSignalHandlers();
#ifndef _WIN32
// Handler of SIGINT, SIGTERM and SIGABRT: records the signal and asks the
// framework to stop. Async-signal-safe.
void CleanUp(int signal);
// Handler of SIGHUP: records the signal and writes one line to standard error.
// Async-signal-safe.
void stacktrace_handler(int signal, siginfo_t* info, void* context);
#endif
// Waits (bounded) until the trace lines of the signals recorded so far are
// written, so that they come before the lines of the stop.
void FlushSignalReports();
// Writes the trace lines of the signals recorded so far and ends the thread
// that writes them.
void StopSignalReporter();

// The final close of the RFC connection: waits for a result set in progress,
// closes Rfchandle and sets it to 0, and closes the row cursor for good, so
// that no thread that is still running can open the connection again (its
// orq_data calls fail with -300 at once). Nothing stays locked. Returns the
// handle that was closed (0 when none).
unsigned CloseConnectionForGood();
