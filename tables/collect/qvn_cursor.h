// The row cursor the tables call: orq_data of the SAP access library.
// Tests may put a scripted cursor in its place to get exactly the result sets
// and failures a case needs.
#pragma once

namespace qvn::collect {

using RowCursor = int (*)(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                          const char* p3, const char* p4);

// Calls the current cursor (orq_data unless a test installed another).
int CallRowCursor(const char* function, char* row, int rowlen, const char* p1, const char* p2, const char* p3,
                  const char* p4);

// For tests: `cursor` replaces orq_data; nullptr puts orq_data back.
void SetRowCursorForTests(RowCursor cursor);

}  // namespace qvn::collect
