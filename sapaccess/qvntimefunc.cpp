/*
 * Breaks the present moment into GMT fields, reads them back as local time and takes the
 * difference: two hours east of GMT, that reading lies 7200 seconds before now, giving 7200.
 */
#include "qvntimefunc.h"

#include <cstdlib>
#include <ctime>

#include "trc1.h"

namespace {
TRC1_BLOCK trc{"qvntimefunc", "qvn_ZuluOffset"};
}

long qvn_ZuluOffset() {
  std::time_t now = std::time(nullptr);
  std::tm local{}, gmt{};
  localtime_r(&now, &local);
  gmtime_r(&now, &gmt);
  // gmtime_r leaves this at 0; without the copy the result would be off by the daylight saving
  // shift in summer.
  gmt.tm_isdst = local.tm_isdst;
  std::time_t asLocal = std::mktime(&gmt);
  double diff = std::difftime(now, asLocal);
  if (asLocal == static_cast<std::time_t>(-1) || diff > 86400.0 || diff < -86400.0) {
    if (TRC1_Flags(&trc) & 0x80)
      TRC1_Printf(&trc, TRC1_POS,
                  "Unable to calculate GMT/local time difference, defaulting to 0.");
    return 0;
  }
  if (TRC1_Flags(&trc) & 0x04)
    TRC1_Printf(&trc, TRC1_POS, "Local timezone is offset %.0f seconds (%.0f hours) from GMT.",
                diff, diff / 3600);
  return static_cast<long>(diff);
}
