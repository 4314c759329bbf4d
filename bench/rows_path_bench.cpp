// Rows of a 1 KB table (the work-process record, 996 bytes) on their way from
// the simulated SAP system to the agent, measured layer by layer in one run:
//
//   Raw     one plain loopback TCP request/answer carrying the same bytes
//   Rfc     one call through our RFC layer, every row copied out
//   Cursor  one result set through the row cursor (orq_data), row by row
//   Path    one sample of a framework request of table QVNPROCESS: the
//           collection frame reads the result set through the row cursor
//           and hands every row to the request's row store
//
// Path samples as the agent does: the process has one allocator arena (as
// wexmain sets it), and each size is sampled back to back (spaced:0) and
// with pauses longer than the framework's trim pause between samples
// (spaced:1), without a watcher and with one (watched:1) that keeps the
// delivered rows until the sample's figures are taken, as the client port's
// queue keeps them until its connection has sent them. Besides time and
// vs_raw it reports the page faults of the sampling thread per sample
// (faults) and the highest resident memory during a sample above the
// resident memory before it, as a share of the result's bytes (peak_x, the
// highest of the samples; from 1,000 rows on). Blocks a sample hands back
// stay resident until the kernel takes their pages, and the next sample
// reuses them; lazy_MiB is the resident memory so handed back before the
// last sample (what the kernel may take at any time).
//
// All figures are wall time, of calls after a first one outside the clock (a
// process that samples again and again has its buffers by then). Each layer
// benchmark makes a raw transfer of the same bytes before every call it
// times, so its ratio to the raw transfer (vs_raw) compares figures taken in
// the same moments: on a loaded machine both suffer alike. Each reports its
// rate (MB/s of row bytes) and the process's resident memory after the run,
// with the raw link gone (rss_MiB).
#include "framework.h"
#include "qvn_bindings.h"
#include "qvn_records.h"
#include "qvnmain.h"
#include "rfc_call.h"
#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "saprfc.h"
#include "sapsim_fixture.h"
#include "plosk_log.h"
#include "trc1.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

namespace {

using qvn::sapsim::CallContext;
using qvn::sapsim::FunctionSpec;
using qvn::sapsim::testing::SapSimFixture;
using Clock = std::chrono::steady_clock;

constexpr const char* kModule = "/VANTOR/ORQ_WORK_PROCESSES";

const qvn::RecordDesc& record() { return qvn::RecordTraits<qvn_qvnprocess_data_t>::desc().record; }
size_t rowBytes() { return static_cast<size_t>(record().structureLength); }

// Resident memory of this process now, in MiB (0 when it cannot be read).
double residentMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
                      (1024.0 * 1024.0)
                : 0;
}

// A figure of /proc/self/status in KiB (VmRSS, VmHWM); 0 when it cannot be read.
long statusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  std::fclose(f);
  return v;
}

// Resident pages handed back to the kernel and not yet taken (MADV_FREE), in
// KiB; 0 when it cannot be read.
long lazyFreeKiB() {
  FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "LazyFree:", 9) == 0) v = std::atol(line + 9);
  std::fclose(f);
  return v;
}

// Lets the highest resident memory (VmHWM) start again from the current.
void resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// Page faults of the calling thread so far.
long threadFaults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

// Reports rate and, when `rawSeconds` > 0, the ratio to the raw transfer of
// the same bytes for `rows` rows moved `iterations` times in `seconds` of wall
// time.
void report(benchmark::State& state, int64_t rows, double seconds, double rawSeconds) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(rows) *
                       static_cast<double>(rowBytes());
  const double rate = seconds > 0 ? bytes / seconds : 0;
  state.counters["MB/s"] = rate / 1e6;
  state.counters["us/row"] =
      rows && state.iterations()
          ? seconds * 1e6 / (static_cast<double>(state.iterations()) * static_cast<double>(rows))
          : 0;
  if (rawSeconds > 0 && seconds > 0) state.counters["vs_raw"] = rawSeconds / seconds;
  state.counters["rss_MiB"] = residentMiB();
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool recvAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The bare transfer: a 16-byte request, answered by a 12-byte header and the
// rows' bytes, read into a buffer kept across calls.
class RawLink {
 public:
  explicit RawLink(size_t payload) : size_(12 + payload), buf_(new char[12 + payload]) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(lfd_, 1) != 0 || ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &sl) != 0)
      return;
    server_ = std::thread([this] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string answer(size_, 'x');
      char req[16];
      while (recvAll(fd, req, sizeof req) && sendAll(fd, answer.data(), answer.size())) {
      }
      ::close(fd);
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One transfer before any is timed, as for the layers.
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && transfer();
  }
  ~RawLink() {
    if (fd_ >= 0) ::close(fd_);
    if (lfd_ >= 0) ::shutdown(lfd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  bool ok() const { return ok_; }
  // One request and its answer; the seconds it took, or -1 when it failed.
  double timedTransfer() {
    auto t0 = Clock::now();
    if (!transfer()) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  bool transfer() {
    char req[16] = {};
    if (!sendAll(fd_, req, sizeof req) || !recvAll(fd_, buf_.get(), size_)) return false;
    benchmark::DoNotOptimize(buf_.get());
    return true;
  }

  size_t size_;
  std::unique_ptr<char[]> buf_;
  int lfd_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  std::thread server_;
};

void Raw(benchmark::State& state) {
  const int64_t rows = state.range(0);
  auto raw = std::make_unique<RawLink>(static_cast<size_t>(rows) * rowBytes());
  if (!raw->ok()) {
    state.SkipWithError("cannot transfer on loopback");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const double t = raw->timedTransfer();
    if (t < 0) {
      state.SkipWithError("loopback transfer failed");
      break;
    }
    state.SetIterationTime(t);
    seconds += t;
  }
  raw.reset();
  report(state, rows, seconds, 0);
}

// Times `call` (true: it succeeded) after a raw transfer of the same bytes
// in every iteration, and reports both. `before` and `after` run around each
// call outside the clock; with a `pause`, each iteration waits that long
// first.
struct NoHook {
  void operator()() const {}
};
template <class Call, class Before = NoHook, class After = NoHook>
void TimeAgainstRaw(benchmark::State& state, int64_t rows, Call call, Before before = {},
                    After after = {}, std::chrono::milliseconds pause = {}) {
  auto raw = std::make_unique<RawLink>(static_cast<size_t>(rows) * rowBytes());
  if (!raw->ok()) {
    state.SkipWithError("cannot transfer on loopback");
    return;
  }
  double seconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const double r = raw->timedTransfer();
    before();
    auto t0 = Clock::now();
    const bool ok = call();
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    after();
    if (r < 0 || !ok) {
      state.SkipWithError(r < 0 ? "loopback transfer failed" : "the call failed");
      break;
    }
    state.SetIterationTime(t);
    seconds += t;
    rawSeconds += r;
  }
  raw.reset();
  report(state, rows, seconds, rawSeconds);
}

// A simulated system whose work-process module answers `rows` stored rows.
struct RowsSystem {
  explicit RowsSystem(int64_t rows) {
    const std::string packed(rowBytes(), 'x');
    sap.functions().add(FunctionSpec{
        kModule, {"ORQ_ORIGIN"}, "ORQ_WORK_PROCESSES", &record(), [packed, rows](CallContext& ctx) {
          auto& table = ctx.resultTable();
          for (int64_t i = 0; i < rows; ++i) table.add(packed);
        }});
  }
  SapSimFixture sap;
};

void Rfc(benchmark::State& state) {
  const int64_t rows = state.range(0);
  RowsSystem sys(rows);
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sys.sap.connectString().c_str(), &ei);
  if (h == 0) {
    state.SkipWithError("cannot open a connection to the simulated system");
    return;
  }
  const unsigned leng = static_cast<unsigned>(rowBytes());
  std::string row(leng, '\0');
  if (!qvn::bench::CallAndCopyRows(h, kModule, "ORQ_WORK_PROCESSES", row)) {
    state.SkipWithError("call failed");
  } else {
    TimeAgainstRaw(state, rows, [&] {
      const bool ok = qvn::bench::CallAndCopyRows(h, kModule, "ORQ_WORK_PROCESSES", row);
      benchmark::DoNotOptimize(row.data());
      return ok;
    });
  }
  RfcClose(h);
}

// Points the SAP access library of this process at `sys` and reads the host
// list, which loads the metadata, as the agent does at start. False (with
// the benchmark failed) when the host list could not be read.
bool ConnectCursor(benchmark::State& state, RowsSystem& sys) {
  for (const auto& [k, v] : sys.sap.clientEnv()) ::setenv(k.c_str(), v.c_str(), 1);
  qvn::fw::SetTraceFile("");
  qvn::fw::SetLogFile("");
  qvn_sapaccess_reset_for_tests();
  orq_hosts_row_t host;
  int rc;
  while ((rc = orq_data("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&host), sizeof host, " x",
                        "620", "", "")) == 0) {
  }
  if (rc == ORQ_END) return true;
  state.SkipWithError("the host list failed");
  return false;
}

void Cursor(benchmark::State& state) {
  const int64_t rows = state.range(0);
  RowsSystem sys(rows);
  if (!ConnectCursor(state, sys)) return;
  int rc;
  qvn_qvnprocess_data_t row;
  while ((rc = orq_data(kModule, reinterpret_cast<char*>(&row), sizeof row, " DEV-SYS", "", "",
                        "")) == ORQ_ROW) {
  }
  if (rc != ORQ_END) {
    state.SkipWithError("the result set failed");
    return;
  }
  TimeAgainstRaw(state, rows, [&] {
    int64_t got = 0;
    while ((rc = orq_data(kModule, reinterpret_cast<char*>(&row), sizeof row, " DEV-SYS", "", "",
                          "")) == ORQ_ROW)
      ++got;
    benchmark::DoNotOptimize(&row);
    return rc == ORQ_END && got == rows;
  });
  qvn_sapaccess_reset_for_tests();
}

// The whole path: the framework samples a request of QVNPROCESS for one
// subnode, the table's frame calls the row cursor, every row goes through
// the exception test into the request's row store and is dispatched.
// Arguments: rows, spaced (pause beyond the trim pause before each sample),
// watched (a watcher keeps the delivered rows until the figures are taken).
constexpr std::chrono::milliseconds kSpacing{1300};

void Path(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const bool spaced = state.range(1) != 0;
  const bool watched = state.range(2) != 0;
  RowsSystem sys(rows);
  if (!ConnectCursor(state, sys)) return;
  static const bool registered = qvn_qvnprocess_init() == 0;
  if (!registered) {
    state.SkipWithError("table QVNPROCESS could not be registered");
    return;
  }
  constexpr const char* kSubnode = "DEV-SYS";
  {
    std::lock_guard<std::mutex> guard(SubNodesLock);
    std::memset(SubNodes, 0, sizeof SubNodes);
    std::snprintf(SubNodes[0].name, sizeof SubNodes[0].name, "%s", kSubnode);
    SubNodes[0].active = 1;
  }
  auto& fw = qvn::fwcore::Framework::instance();
  qvn::fwcore::RequestSpec spec;
  spec.table = "QVNPROCESS";
  spec.subnodes = {kSubnode};
  std::string error;
  const unsigned h = fw.open(spec, &error);
  if (h == 0) {
    state.SkipWithError(("the request was refused: " + error).c_str());
    return;
  }
  // What a watcher was handed and still holds, as the client port's queue.
  std::mutex inboxMu;
  std::deque<qvn::fwcore::Delivery> inbox;
  int64_t got = 0;
  const int counter =
      fw.addWatcher(h, "", [&got](const qvn::fwcore::Delivery& d) { got += d.rowCount; });
  fw.sample(h, &error);  // the first sample, outside the clock, shows that every row arrives
  fw.removeWatcher(counter);
  // Back to back, two more follow it closely, as every timed sample follows
  // the one before it: the first of them keeps its row array for the next,
  // the second its answer as well.
  for (int i = 0; i < 2 && !spaced && got == rows; ++i) fw.sample(h, &error);
  const int watcher = watched ? fw.addWatcher(h, "",
                                              [&](const qvn::fwcore::Delivery& d) {
                                                std::lock_guard<std::mutex> lk(inboxMu);
                                                inbox.push_back(d);
                                              })
                              : 0;
  const double result =
      static_cast<double>(rows) * static_cast<double>(fw.object(h)->rowSize) / 1024.0;
  if (got != rows) {
    state.SkipWithError("rows were lost");
  } else {
    // The memory figures read /proc files (smaps_rollup walks every mapping)
    // just before the timed sample, which disturbs a sample of a few rows
    // far more than the sample itself: they are taken from 1,000 rows on,
    // the sizes whose peak matters.
    const bool memory = rows >= 1000;
    double peak = 0;
    long faults = 0, before = 0, lazy = 0, faults0 = 0;
    TimeAgainstRaw(
        state, rows, [&] { return fw.sample(h, &error); },
        [&] {
          if (memory) {
            before = statusKiB("VmRSS");
            lazy = lazyFreeKiB();
            resetPeak();
          }
          faults0 = threadFaults();
        },
        [&] {
          faults += threadFaults() - faults0;
          if (memory)
            peak = std::max(peak, static_cast<double>(statusKiB("VmHWM") - before) / result);
          std::lock_guard<std::mutex> lk(inboxMu);
          inbox.clear();
        },
        spaced ? kSpacing : std::chrono::milliseconds{});
    if (state.iterations() > 0) {
      state.counters["faults"] =
          static_cast<double>(faults) / static_cast<double>(state.iterations());
      if (memory) {
        state.counters["peak_x"] = peak;
        state.counters["lazy_MiB"] = static_cast<double>(lazy) / 1024.0;
      }
    }
  }
  if (watcher) fw.removeWatcher(watcher);
  fw.close(h);
  qvn_sapaccess_reset_for_tests();
}

void Rows(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

// Back to back at every size; spaced from 1,000 rows on (each sample waits
// beyond the trim pause, so 3 repetitions of 4 samples: the median of three
// means, as one late wake-up on a busy machine weighs much in a few
// samples); 1,000,000 rows twice each.
void PathCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "spaced", "watched"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Raw)->Apply(Rows);
BENCHMARK(Rfc)->Apply(Rows);
BENCHMARK(Cursor)->Apply(Rows);
BENCHMARK(Path)->Apply(PathCases)->ArgsProduct({{1, 100, 1000, 10000, 100000}, {0}, {0, 1}});
BENCHMARK(Path)
    ->Apply(PathCases)
    ->ArgsProduct({{1000000}, {0, 1}, {0, 1}})
    ->Iterations(2)
    ->Repetitions(1);
BENCHMARK(Path)
    ->Apply(PathCases)
    ->ArgsProduct({{1000, 10000, 100000}, {1}, {0, 1}})
    ->Iterations(4)
    ->Repetitions(3);

}  // namespace

// One allocator arena, as the agent runs (wexmain), unless the caller set
// its own.
int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 1);
  // A million rows on a busy machine may take longer than the default.
  ::setenv("QVN_RFC_TIMEOUT", "600", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
