// The row cursor the tables call (see qvn_cursor.h). Nothing else belongs in
// this unit: a test program that links its own CallRowCursor leaves it out.
#include "qvn_cursor.h"

#include "orq_data.h"

namespace qvn::collect {

int CallRowCursor(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                  const char* p3, const char* p4) {
  return orq_data(function, row, rowlen, p1, p2, p3, p4);
}

}  // namespace qvn::collect
