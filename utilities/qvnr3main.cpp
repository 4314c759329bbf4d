#include <cstdio>

#include "osv1.h"
#include "qvnr3start.h"
#include "rfc_open.h"
#include "trc1.h"

namespace {

const char* g_program = "";

// A user who runs a utility sees its standard error, not the trace: why the
// logon could not even be tried is said there.
void tellOnStandardError(const char* text) {
  std::fprintf(stderr, "%s: %s\n", g_program, text);
  std::fflush(stderr);
}

}  // namespace

int UtilityMain(Utility utility, TRC1_BLOCK* trc, int argc, char** argv,
                int (*run)(int argc, char** argv)) {
  g_program = utility == Utility::Execute ? "qvnr3exe" : "qvnr3nfy";
  OSV1_Main(&argc, argv, g_program);
  rfc_set_password_problem_teller(tellOnStandardError);
  const unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  RunStartPrologue(utility, trc);
  const int status = run(argc, argv);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT_RESULT, status);
  return status;
}
