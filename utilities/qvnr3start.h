// The start step of the utilities that runs before their command line is
// read: the place where a platform prepares the environment the SAP access
// library needs.
#pragma once

enum class Utility { Execute, Notify };  // qvnr3exe, qvnr3nfy

struct TRC1_BLOCK;

// Called once, right after the trace of entry of the utility's main routine
// and before the command line is read; `trc` is the trace of that routine.
void RunStartPrologue(Utility utility, TRC1_BLOCK* trc);

// The main routine of a utility: starts the framework's base services under
// the utility's name, traces its entry (flag 0x40 of `trc`), runs the start
// prologue, then `run` (which reads the command line and does the work), and
// traces the exit with the exit status that it returns.
int UtilityMain(Utility utility, TRC1_BLOCK* trc, int argc, char** argv,
                int (*run)(int argc, char** argv));
