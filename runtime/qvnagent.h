// The agent's entry and driver: banner, table loader and the agent body.
// The Linux main and, later, the Windows service host call these.
#pragma once

// Writes the start banner and catalog message 035. Returns 0.
int StartMessages();

// The agent loader registered with OSK_RegisterAgentLoader: product code,
// affinities and the 45 table registrations in their fixed order. The
// framework calls it once before it asks any table for data. Returns 0.
unsigned LoadAgents();

// The agent body: signal set-up, naming and subnode registration, the
// re-registration thread, the framework loop, and the stop. Blocks until the
// agent stops; returns the result of wexmain. Called once per process, after
// the framework's base services were started, LoadAgents registered and the
// banner written.
int PlMain(int argc, char** argv);

#ifdef _WIN32
#include <mutex>

// The Windows service host's lock of its status record; PlMain takes and
// releases it once after Winsock has started. It lives as long as the
// process.
extern std::mutex ServiceStatusLock;
#endif

// The start steps of every build before the banner: base services under the
// component name "qvnmain", QVN_AGENTPATH, the RFC library check, loader
// registration.
void AgentStartSteps(int* argc, char** argv);

// The whole start of the Linux agent: base services under the component name
// "qvnmain", QVN_AGENTPATH, the RFC library check, loader registration,
// banner, then PlMain(1, argv). Returns PlMain's result.
int AgentMain(int argc, char** argv);
