#include "osv1.h"
#include "qvnr3start.h"
#include "trc1.h"

int UtilityMain(Utility utility, TRC1_BLOCK* trc, int argc, char** argv,
                int (*run)(int argc, char** argv)) {
  OSV1_Main(&argc, argv, utility == Utility::Execute ? "qvnr3exe" : "qvnr3nfy");
  const unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  RunStartPrologue(utility, trc);
  const int status = run(argc, argv);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT_RESULT, status);
  return status;
}
