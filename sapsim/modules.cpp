// Function modules of the sapsim program beyond the built-in ones. Add one
// call per registration function here.
#include "sapsim.h"

namespace qvn::sapsim {

void registerAllFunctions(SapSim& sim) { (void)sim; }

}  // namespace qvn::sapsim
