// Outside calls of our agent framework: the main loop, the agent loader,
// names, subnode registration and stop.
#pragma once

// Registers the agent's loader. wexmain calls it once, on its own thread,
// before it opens any request; a later registration replaces an earlier one.
// Returns 0.
unsigned long OSK_RegisterAgentLoader(unsigned (*loader)());

// The framework's main loop. Calls the registered loader, opens the requests of
// the schedule file named by QVN_FW_SCHEDULE, serves the client port
// (QVN_FW_PORT on 127.0.0.1) and samples requests on QVN_FW_THREADS threads
// (at least 2). Returns 0 once OSK_Shutdown has been called, after running
// samples have finished and every open request has been destroyed. argc and
// argv are the agent's; nothing in them is read. When OSK_Shutdown was called
// before wexmain is entered, wexmain returns 0 at once without calling the
// loader.
int wexmain(int argc, char** argv);

// Asks the framework to stop: wexmain returns. Safe to call from a signal
// handler (it only sets an atomic flag and writes to an eventfd) and any number
// of times. The argument is the reason (the agent passes 1). Returns 0.
int OSK_Shutdown(int reason);
// 1 once a stop has been asked for (OSK_Shutdown, or the client's stop) and
// the loop is ending, else 0. A long piece of work, such as a sample that
// calls one subnode after another, looks at it to end early.
int OSK_ShutdownRequested();

// The product code ("VN") and the framework's version text: up to size - 1
// characters and a NUL are written into buffer when it is not null. Returns 0,
// or 1 for a missing or empty product code.
int OSK_SetVersionUsingProduct(const char* product, char* buffer, int size);
// Adds one affinity of the agent ("AFF_SAP_AGENT"). Returns 0, or 1 for a
// missing or empty name.
int OSK_SetAffinity(const char* affinity);

// Parts of the agent's node name: subsystem id, separator, host name and node
// type make "<subsystem id><sep><host name><sep><node type>". Each returns 0 when
// accepted, 1 for a missing or empty text or one longer than 63 characters
// (the separator: exactly one character).
int OSK_SetHostname(const char* hostname);
int OSK_SetSubsystemId(const char* subsystemId);
int OSK_SetSeparator(const char* separator);
int OSK_SetNodeType(const char* nodeType);
// The framework's host name: the one set with OSK_SetHostname, else
// PLOSK_HOSTNAME, else the machine's name up to its first ".", in lower case,
// else "localhost". The text stays valid for the life of the process.
const char* OSK_GetHostname();

// Registers a subnode with its product code, version and `count` affinity
// names (const char*). Returns 0 when registered; 1 for a missing or empty name
// or one of 64 characters or more (an origin node holds 63 after its marker),
// a name with a control character, or a count outside 0..16. Registering a name
// again replaces its product, version and affinities.
int OSK_Subnode_Register_nAff(const char* name, const char* product, const char* version, int count,
                              ...);
// Sends the registrations made since the last call: from then on the subnodes
// are listed to the client and taken as a request's default subnodes.
// Returns 0.
int OSK_Subnode_SendRequest();
