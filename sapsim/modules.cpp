// Function modules of the sapsim program beyond the built-in ones. Add one
// call per registration function here.
#include "sapsim.h"
#include "table_sim.h"

#include <cstdio>
#include <cstdlib>

namespace qvn::sapsim {

void registerAllFunctions(SapSim& sim) {
  // The 45 table modules, texts, alerts and actions; SAPSIM_TABLE_FIXTURES
  // names another fixture set for them.
  TableSimOptions tables;
  if (const char* dir = std::getenv("SAPSIM_TABLE_FIXTURES")) tables.fixtureDir = dir;
  auto ts = registerTableFunctions(sim, tables);
  for (const auto& e : ts->loadErrors())
    std::fprintf(stderr, "sapsim: fixture error: %s\n", e.c_str());
}

}  // namespace qvn::sapsim
