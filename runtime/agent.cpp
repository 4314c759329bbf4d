// The agent's entry and driver.
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <cstddef>

#include "osk.h"
#include "osv1.h"
#include "qvn_tables.h"
#include "qvnagent.h"
#include "qvnruntime.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcPlMain{"qvnmain", "PlMain"};
TRC1_BLOCK trcLoader{"qvnmain", "LoadAgents"};

struct TableLoader {
  const char* table;
  unsigned (*init)();
};

// The registration order is part of what the framework sees; keep it.
constexpr TableLoader kTableLoaders[] = {
    {"QVNALERTS", qvn_qvnalerts_init},   {"QVNSYS", qvn_qvnsys_init},
    {"QVNMAP", qvn_qvnmap_init},         {"QVNPERF", qvn_qvnperf_init},
    {"QVNOSP", qvn_qvnosp_init},         {"QVNTRANS", qvn_qvntrans_init},
    {"QVNJOBS", qvn_qvnjobs_init},       {"QVNJOBLOG", qvn_qvnjoblog_init},
    {"QVNCTS", qvn_qvncts_init},         {"QVNCTSOBJ", qvn_qvnctsobj_init},
    {"QVNCTSSTEP", qvn_qvnctsstep_init}, {"QVNCTSLOG", qvn_qvnctslog_init},
    {"QVNSLOG", qvn_qvnslog_init},       {"QVNSDETAIL", qvn_qvnsdetail_init},
    {"QVNSPOOL", qvn_qvnspool_init},     {"QVNOUTPUT", qvn_qvnoutput_init},
    {"QVNFSYSTEM", qvn_qvnfsystem_init}, {"QVNBUFFER", qvn_qvnbuffer_init},
    {"QVNBDC", qvn_qvnbdc_init},         {"QVNBDCLOG", qvn_qvnbdclog_init},
    {"QVNORASUM", qvn_qvnorasum_init},   {"QVNORADTL", qvn_qvnoradtl_init},
    {"QVNR3ACTN", qvn_qvnr3actn_init},   {"QVNPERIOD", qvn_qvnperiod_init},
    {"QVNUSERS", qvn_qvnusers_init},     {"QVNUSRINFO", qvn_qvnusrinfo_init},
    {"QVNPROCESS", qvn_qvnprocess_init}, {"QVNDUMPS", qvn_qvndumps_init},
    {"QVNLOCKS", qvn_qvnlocks_init},     {"QVNUPDATES", qvn_qvnupdates_init},
    {"QVNGWYCONN", qvn_qvngwyconn_init}, {"QVNGWYSTAT", qvn_qvngwystat_init},
    {"QVNNUMSUMM", qvn_qvnnumsumm_init}, {"QVNNUMDTL", qvn_qvnnumdtl_init},
    {"QVNDEVTRAC", qvn_qvndevtrac_init}, {"QVNSAPROUT", qvn_qvnsaprout_init},
    {"QVNDBALOGS", qvn_qvndbalogs_init}, {"QVNTRANRFC", qvn_qvntranrfc_init},
    {"QVNLOGNGRP", qvn_qvnlogngrp_init}, {"QVNIDOCS", qvn_qvnidocs_init},
    {"QVNEDIFILE", qvn_qvnedifile_init}, {"QVNLOGNINF", qvn_qvnlogninf_init},
    {"QVNARCHIVE", qvn_qvnarchive_init}, {"QVNOFFICE", qvn_qvnoffice_init},
    {"QVNMTSTATE", qvn_qvnmtstate_init},
};
static_assert(std::size(kTableLoaders) == 45, "the agent offers 45 tables");

}  // namespace

int StartMessages() {
  logmsg("000", "T", "main: ", "Corvaline for Applications: Kelto Agent");
  logmsg("000", "T", "main: ", "Product     : ", PRODUCTNAME);
  logmsg("000", "T", "main: ", "Prefix      : ", PRODUCTPREFIX);
  logmsg("000", "T", "main: ", "Version     : ", PRODUCTVERSION);
  logmsg("000", "T", "main: ", "Driver      : ", PRODUCTREVISION);
  logmsg("000", "T", "main: ", "Compiled at : ", __TIME__);
  logmsg("000", "T", "main: ", "Compiled on : ", __DATE__);
  logmsg("035", "L", PRODUCTNAME, PRODUCTVERSION, PRODUCTREVISION);
  return 0;
}

unsigned LoadAgents() {
  const unsigned flags = TRC1_Flags(&trcLoader);
  if (flags & 0x40) TRC1_Event(&trcLoader, TRC1_POS, TRC1_ENTRY);
  char version[9] = {};
  OSK_SetVersionUsingProduct("VN", version, sizeof version);
  for (const char* affinity : {"AFF_SAP_AGENT", "AFF_V7", "AFF_FEAT_DM_PARITY",
                               "AFF_FEAT_AGENT_MGMT", "AFF_FEAT_INTERNATIONALIZATION"})
    OSK_SetAffinity(affinity);
  // A table whose registration fails is simply not offered; the others are
  // registered all the same.
  for (const TableLoader& loader : kTableLoaders) {
    const unsigned status = loader.init();
    if (status != 0 && (flags & 0x80))
      TRC1_Printf(&trcLoader, TRC1_POS, "Table %s not registered, status 0x%08x", loader.table,
                  status);
  }
  if (flags & 0x40) TRC1_Event(&trcLoader, TRC1_POS, TRC1_EXIT_RESULT, 0);
  return 0;
}

#ifdef _WIN32
std::mutex ServiceStatusLock;

namespace {

// Winsock 2.0 for the RFC connection and the client port. 0 when it runs;
// otherwise the Winsock error, with its trace line, and nothing started.
int StartWinsock(unsigned flags) {
  WSADATA data;
  // WSAStartup gives its error as its result: WSAGetLastError is not
  // usable before Winsock has started.
  const int error = WSAStartup(MAKEWORD(2, 0), &data);
  if (error != 0) {
    if (flags & 0x80)
      TRC1_Printf(&trcPlMain, TRC1_POS, "WSAStartup() failed with error = '%d'", error);
    return error;
  }
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 0) {
    if (flags & 0x80)
      TRC1_Printf(&trcPlMain, TRC1_POS,
                  "WSAStartup() found the wrong ws2_XX.dll = '%d.%d - 2.0 required'",
                  LOBYTE(data.wVersion), HIBYTE(data.wVersion));
    WSACleanup();
    return WSAVERNOTSUPPORTED;
  }
  return 0;
}

}  // namespace
#endif

int PlMain(int argc, char** argv) {
  const unsigned flags = TRC1_Flags(&trcPlMain);
  if (flags & 0x40) TRC1_Event(&trcPlMain, TRC1_POS, TRC1_ENTRY);

#ifdef _WIN32
  if (const int error = StartWinsock(flags); error != 0) {
    if (flags & 0x40) TRC1_Event(&trcPlMain, TRC1_POS, TRC1_EXIT_RESULT, error);
    return error;
  }
  // Goes on only once the service host no longer holds its status lock.
  { std::lock_guard<std::mutex> hold(ServiceStatusLock); }
#endif
  // On Windows the console control handler: the service itself is stopped
  // through the service control.
  InstallSignalHandlers();
  Shutdown_Flag.store(0);
  // A connection attempt over the host list ends at the stop instead of
  // trying every host and pass.
  rfc_set_stop_check(OSK_ShutdownRequested);
  NameAgentAndRegisterSubnodes();
  StartSubnodeRegister();

  const int rc = wexmain(argc, argv);

  Shutdown_Flag.store(1);
  // The re-registration thread finishes a pass in progress and ends, so
  // that it cannot open the connection again after the close below.
  StopSubnodeRegister();
  // "Signal n captured" is written by a thread of its own; it must stand
  // before the lines of the close.
  FlushSignalReports();
  CloseConnectionForGood();
  StopSignalReporter();

  if (flags & 0x40) TRC1_Event(&trcPlMain, TRC1_POS, TRC1_EXIT_RESULT, rc);
  return rc;
}

void AgentStartSteps(int* argc, char** argv) {
  OSV1_Main(argc, argv, "qvnmain");
  SetAgentPath((*argc > 0 && argv != nullptr) ? argv[0] : nullptr);
  // The trace and log files default to the agent's directory, known only now.
  qvn::fw::ReloadServiceSettings();
  CheckRfcLibrary();
  OSK_RegisterAgentLoader(LoadAgents);
}

int AgentMain(int argc, char** argv) {
  AgentStartSteps(&argc, argv);
  StartMessages();
  // The agent takes no command-line arguments: the loop sees a count of 1
  // whatever the command line held.
  return PlMain(1, argv);
}
