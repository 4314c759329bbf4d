// Operator messages and trace lines of the SAP access library and its users.
#pragma once

// One numbered message. `number`: its first three characters ("043"), or the
// three after a leading "-" ("-300" gives 300); "000" and "XXX" mark lines
// without a number of their own. `kind`: "L" an operator message of the
// catalog qvnmsgf.msg (the leading present pieces are its inserts), "E" an
// error line (trace flag 0x80), "T" a trace line (trace flag 0x10), any other
// letter a detail line (trace flag 0x01). "E" and "T" lines are also printed
// on standard output when QVNTRACE holds an odd number. Any piece may be null.
void logmsg(const char* number, const char* kind, const char* p1 = nullptr,
            const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr);

// Whether logmsg writes anything for a line of this kind ("T", "E", "X", ...)
// with the current trace settings; callers skip building the pieces of a
// line that would not be written. "L" messages are always written.
bool logmsg_writes(const char* kind);

// The message catalog path logmsg uses (read once, on its first call).
const char* logmsg_catalog_path();
