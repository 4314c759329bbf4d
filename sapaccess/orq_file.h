// Sample-data mode: rows read from the text file named by QVNDATAFILE instead
// of SAP.
#pragma once

// index -1: load the file (function and row empty, rowlen 0); 0 loaded, -1 it
//           cannot be opened or holds an error (nothing is then used).
// index -2: start a result set of `function`; returns its row count.
// index >= 1: copy row `index` of the current set into `row` (rowlen bytes).
int orq_filedata(const char* function, char* row, int rowlen, int index);

// The next value of a line that ends at `end` (its terminating NUL as it was
// read): starts at text + strlen(prefix), skips NULs and blanks, and ends the
// value (with a NUL) at a comma, a line end, and, unless keepBlanks is set, a
// blank. Pass the previous value as text and prefix to get the next one; past
// the last value the answer is `end`, an empty value. Nothing at or behind
// `end` is read, and nothing of an earlier line is remembered.
char* getvalue(char* text, const char* prefix, int keepBlanks, const char* end);

// Reverses `text` in place (at most 699 characters) and returns it. The
// Windows C runtime has it already.
#ifdef _WIN32
#include <string.h>
#else
char* _strrev(char* text);
#endif
