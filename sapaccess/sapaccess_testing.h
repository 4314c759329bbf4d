// For tests only: puts every once-per-process state of the SAP access library
// back to its start (closing an open connection first), so that one test
// program can run many "processes" one after another. Never called by the
// agent or the utilities.
#pragma once

void qvn_sapaccess_reset_for_tests();
