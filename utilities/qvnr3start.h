// The start step of the utilities that runs before their command line is
// read: the place where a platform prepares the environment the SAP access
// library needs.
#pragma once

enum class Utility { Execute, Notify };  // qvnr3exe, qvnr3nfy

// Called once, right after the trace of entry of the utility's main routine
// and before the command line is read.
void RunStartPrologue(Utility utility);
