// The plug-in's entry as the configuration host calls it.
#include "win32platform.h"  // before any other Windows header: it brings winsock2.h

#include "qvnproc.h"
#include "zeppasswords.h"

namespace {

// The plug-in's own module: its resources hold the dialog template.
HINSTANCE g_module = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

// Mode 0 configures the instance that the identity file names, any other mode
// removes its settings.
extern "C" int InitExit(int mode, const char* identityFile) {
  try {
    qvn::conf::Win32Registry registry;
    qvn::conf::ZepPasswordService passwords;
    qvn::conf::Win32DialogRunner dialog(g_module);
    qvn::conf::Win32MessageBox messages;
    qvn::conf::Win32Host host;
    // The defaultPassword setting ships empty.
    qvn::conf::PluginServices services{registry, passwords, dialog, messages, host, ""};
    return qvn::conf::InitExit(services, mode, identityFile);
  } catch (...) {
    // Nothing may leave a C entry; the host sees a failure.
    return -1;
  }
}
