// The action call of qvnr3exe: "/VANTOR/ORQ_EXECUTE" on a connection of its own.
#pragma once

// Call again and again with the same arguments until the result is not 0:
//   0    one report line (255 bytes) copied into `row` (at least 255 bytes);
//   1    the run has ended; the connection is closed;
//   -500 no connection could be opened (retcode untouched);
//   -501 the call failed; retcode holds "501".
// Arguments 1 to 14 go, when given and not empty, as "ORQ_JOB", "ORQ_ABAP",
// "ORQ_TRANSACTION", "ORQ_DIALOG", "ORQ_FUNCTION", "ORQ_VARIANT",
// "ORQ_DESTINATION", "ORQ_WAIT", "ORQ_EXPORT", "ORQ_IMPORT", "ORQ_CHANGE",
// "ORQ_TABLE", "ORQ_REPORT", "ORQ_SAPGUI". `retcode` is the importing
// parameter "ORQ_RETCODE" with the length of the text it holds before the call.
int orq_execute(const char* function, char* row, int rowlen, const char* a1, const char* a2,
                const char* a3, const char* a4, const char* a5, const char* a6, const char* a7,
                const char* a8, const char* a9, const char* a10, const char* a11, const char* a12,
                const char* a13, const char* a14, char* retcode);
