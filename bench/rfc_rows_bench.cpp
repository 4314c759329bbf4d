// How fast a large result set crosses the RFC layer: one call of a function
// module that answers N rows of the work-process record (1004 bytes), then every
// row copied out, as the row cursor does. Rows travel as packed bytes, so the
// cost should stay close to a memory copy per row plus the loopback transfer.
#include "qvn_records.h"
#include "rfc_call.h"
#include "saprfc.h"
#include "sapsim_fixture.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

using qvn::sapsim::CallContext;
using qvn::sapsim::testing::SapSimFixture;

constexpr const char* kModule = "/BENCH/ROWS";

void RowsThroughTheRfcLayer(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const qvn::RecordDesc& rec = qvn::RecordTraits<qvn_qvnprocess_data_t>::desc().record;
  SapSimFixture sap;
  const std::string packed(static_cast<size_t>(rec.structureLength), 'x');
  sap.functions().add(kModule, [&packed, rows](CallContext& ctx) {
    auto& table = ctx.resultTable();
    for (int i = 0; i < rows; ++i) table.add(packed);
  });

  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  if (h == 0) {
    state.SkipWithError("cannot open a connection to the simulated system");
    return;
  }
  const unsigned leng = static_cast<unsigned>(rec.structureLength);
  std::string row(leng, '\0');
  for (auto _ : state) {
    if (!qvn::bench::CallAndCopyRows(h, kModule, "ORQ_RESULT", row)) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(row.data());
  }
  RfcClose(h);
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * rows * static_cast<int64_t>(leng));
}
// Wall time: the call waits on the socket, so CPU time of this thread alone
// would show a rate far above the real one.
BENCHMARK(RowsThroughTheRfcLayer)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
