// The tables' row cursor in a test program: in place of tables/collect's
// qvn_cursor.cpp, which the program then leaves out.
#include "scripted_cursor.h"

#include <atomic>

#include "orq_data.h"
#include "qvn_cursor.h"

namespace qvn::collect {

namespace {
std::atomic<RowCursor> testCursor{nullptr};
}  // namespace

int CallRowCursor(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                  const char* p3, const char* p4) {
  RowCursor cursor = testCursor.load(std::memory_order_acquire);
  if (cursor) return cursor(function, row, rowlen, p1, p2, p3, p4);
  return orq_data(function, row, rowlen, p1, p2, p3, p4);
}

void SetRowCursorForTests(RowCursor cursor) { testCursor.store(cursor, std::memory_order_release); }

}  // namespace qvn::collect
