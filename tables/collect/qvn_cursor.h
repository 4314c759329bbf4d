// The row cursor the tables call: orq_data of the SAP access library.
// It is defined alone in qvn_cursor.cpp, so that a test program can link a
// scripted cursor of its own in its place.
#pragma once

namespace qvn::collect {

// orq_data(function, row, rowlen, p1, p2, p3, p4).
int CallRowCursor(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                  const char* p3, const char* p4);

}  // namespace qvn::collect
