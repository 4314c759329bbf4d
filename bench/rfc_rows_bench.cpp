// How fast a large result set crosses the RFC layer: one call of a function
// module that answers N rows of the work-process record (1004 bytes), then every
// row copied out, as the row cursor does. Rows travel as packed bytes, so the
// cost should stay close to a memory copy per row plus the loopback transfer.
#include "qvn_records.h"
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
    RFC_TABLE t[2]{};
    t[0].name = "ORQ_RESULT";
    t[0].nlen = 10;
    t[0].type = TYPC_CHAR;
    t[0].leng = leng;
    t[0].ithandle = ItCreate("ORQ_RESULT", leng, 0, 0);
    char* exc = nullptr;
    if (RfcCallReceive(h, kModule, nullptr, nullptr, t, &exc) != RFC_OK) {
      state.SkipWithError("call failed");
      ItDelete(t[0].ithandle);
      break;
    }
    const unsigned n = ItFill(t[0].ithandle);
    for (unsigned i = 1; i <= n; ++i) ItCpyLine(t[0].ithandle, i, row.data());
    benchmark::DoNotOptimize(row.data());
    ItDelete(t[0].ithandle);
  }
  RfcClose(h);
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * rows * static_cast<int64_t>(leng));
}
// Wall time: the call waits on the socket, so CPU time of this thread alone
// would show a rate far above the real one.
BENCHMARK(RowsThroughTheRfcLayer)->Arg(100)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
