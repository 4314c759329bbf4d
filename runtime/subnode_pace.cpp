// The re-registration thread's pace (see qvnruntime_internal.h). Nothing else
// belongs in this unit: a test program that links its own versions of both
// leaves it out.
#include "qvnruntime_internal.h"

namespace qvn::runtime {

int SubnodeRegisterInterval(int heartbeatSeconds) { return heartbeatSeconds; }

void SubnodeRegisterPassEnded() {}

}  // namespace qvn::runtime
