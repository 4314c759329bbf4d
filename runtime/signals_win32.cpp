// The stop of the console agent on Windows: a console control handler in
// place of the signal handlers. The system runs it on a thread of its own,
// so it may write its trace line and ask the framework to stop directly; the
// connection is closed on PlMain's thread once the framework loop has
// returned, as on the other systems.
#include <windows.h>

#include "osk.h"
#include "qvnruntime.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcSignals{"qvnmain", "PlMain"};
TRC1_BLOCK trcConsole{"qvnmain", "ConsoleControl"};

BOOL WINAPI ConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (TRC1_Flags(&trcConsole) & 0x01)
        TRC1_Printf(&trcConsole, TRC1_POS, "Console control event %d captured",
                    static_cast<int>(event));
      OSK_Shutdown(1);
      return TRUE;
    default:
      // Log-off and system shutdown: the service control stops a
      // service; a console agent ends with the session.
      return FALSE;
  }
}

}  // namespace

void InstallSignalHandlers() {
  if (TRC1_Flags(&trcSignals) & 0x01)
    TRC1_Printf(&trcSignals, TRC1_POS, "initializing the console control handler");
  SetConsoleCtrlHandler(ConsoleControl, TRUE);
}

// The handler writes its line itself: nothing waits to be written.
void FlushSignalReports() {}
void StopSignalReporter() {}
