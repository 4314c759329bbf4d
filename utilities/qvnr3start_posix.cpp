// On Linux the utilities take every setting from the environment and their
// command line: there is nothing to prepare before the command line is read.
#include "qvnr3start.h"

void RunStartPrologue(Utility, TRC1_BLOCK*) {}
