// The final close of the RFC connection at the end of PlMain (both builds).
#include <mutex>

#include "qvnruntime.h"
#include "sapaccess.h"
#include "saprfc.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcStop{"qvnmain", "PlMain"};

}  // namespace

unsigned CloseConnectionForGood() {
    const unsigned flags = TRC1_Flags(&trcStop);
    // Taken and never given back: a thread still running (the alert
    // collector) then waits in orq_data instead of opening the connection
    // again, until the process ends.
    std::mutex& sapCall = orq_sap_call_lock();
    sapCall.lock();
    const RFC_HANDLE handle = Rfchandle;
    if (flags & 0x01) TRC1_Printf(&trcStop, TRC1_POS, "closing RFC connection #%d", static_cast<int>(handle));
    if (handle != 0) {
        try {
            RfcClose(handle);
        } catch (const RfcLibraryException&) {
            // The connection is gone either way.
        }
    }
    Rfchandle = 0;
    if (flags & 0x01) TRC1_Printf(&trcStop, TRC1_POS, "RFC connection #%d closed", static_cast<int>(handle));
    return handle;
}
