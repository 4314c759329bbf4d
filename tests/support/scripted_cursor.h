// Test seam of the tables' row cursor (library qvn_tables_testing): the
// program's CallRowCursor calls a cursor a test installs, or orq_data.
#pragma once

namespace qvn::collect {

using RowCursor = int (*)(const char* function, char* row, int rowlen, const char* p1,
                          const char* p2, const char* p3, const char* p4);

// `cursor` replaces orq_data for the tables; nullptr puts orq_data back.
void SetRowCursorForTests(RowCursor cursor);

}  // namespace qvn::collect
