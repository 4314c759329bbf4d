// The final close of the RFC connection at the end of PlMain (both builds).
#include "qvnruntime.h"
#include "sapaccess.h"
#include "saprfc.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcStop{"qvnmain", "PlMain"};

// Written under the SAP-call lock, once no result set is in progress.
void TraceClosing(RFC_HANDLE handle) {
  if (TRC1_Flags(&trcStop) & 0x01)
    TRC1_Printf(&trcStop, TRC1_POS, "closing RFC connection #%d", static_cast<int>(handle));
}

}  // namespace

unsigned CloseConnectionForGood() {
  // A thread still running (the alert collector) gets "no connection" from
  // orq_data from now on instead of opening the connection again.
  const RFC_HANDLE handle = orq_close_connection(OrqClose::ForGood, TraceClosing);
  if (TRC1_Flags(&trcStop) & 0x01)
    TRC1_Printf(&trcStop, TRC1_POS, "RFC connection #%d closed", static_cast<int>(handle));
  return handle;
}
