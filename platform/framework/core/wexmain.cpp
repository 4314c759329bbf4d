// The main loop, the stop request, the agent loader, names and subnodes.
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core_internal.h"
#include "fwfiles.h"
#include "framework.h"
#include "osk.h"
#include "osv1.h"
#include "plosk_log.h"
#include "scheduler.h"
#include "trc1.h"

namespace {

// The stop request: a lock-free flag and an eventfd the main loop waits on.
// Both are usable from a signal handler. The eventfd is made before main runs,
// so that a signal arriving at any time finds it. On Windows a stop comes
// from a console control handler or the service's stop (threads of their
// own, no signal handlers): there the loop waits on an event.
std::atomic<int> g_stop{0};
// A signal handler may only use atomics that are lock-free, so a platform where this int needs a
// lock must fail to build.
static_assert(std::atomic<int>::is_always_lock_free);
#ifdef _WIN32
// The TRUE makes this a manual-reset event: once set it stays set until ResetStopRequest clears
// it, so a stop that comes before the loop waits is not lost.
const HANDLE g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
#else
// Non-blocking, so that the draining read in ResetStopRequest ends and a write from a signal
// handler cannot hang on a full counter.
const int g_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif

std::atomic<unsigned (*)()> g_loader{nullptr};

// Texts handed out by OSK_GetHostname stay valid for the life of the process.
const char* Intern(const std::string& s) {
  // Set nodes do not move when others are inserted, so the returned pointers stay good, and equal
  // texts share one. The set is deliberately not destroyed, which keeps them valid during static
  // destruction too.
  static std::mutex mu;
  static auto* texts = new std::set<std::string>;
  std::lock_guard<std::mutex> lk(mu);
  return texts->insert(s).first->c_str();
}

// Accepts 1 to maxLen bytes without control characters. The length counts bytes, not characters.
bool Acceptable(const char* text, size_t maxLen) {
  if (text == nullptr || *text == '\0') return false;
  const size_t n = std::strlen(text);
  if (n > maxLen) return false;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void Log(const char* id, const std::string& text) {
  PLOSK_insert_log(id, text.c_str(), qvn::fwcore::kFrameworkOrigin);
}

// Unset, empty or unparsable settings give 4 threads; numbers are forced into 2 to 64, so "1"
// gives 2 and "200" gives 64.
int ThreadCount() {
  const char* v = OSV1_GetEnv("QVN_FW_THREADS");
  long long n = 4;
  if (v != nullptr && *v != '\0' && !qvn::fwcore::ParseInteger(v, &n)) n = 4;
  return static_cast<int>(std::clamp<long long>(n, 2, 64));
}

// Opens the requests of the schedule file; returns (handle, interval) pairs.
std::vector<std::pair<unsigned, int>> OpenSchedule() {
  std::vector<std::pair<unsigned, int>> opened;
  const char* path = OSV1_GetEnv("QVN_FW_SCHEDULE");
  if (path == nullptr || *path == '\0') return opened;
  std::string text, error;
  if (!qvn::fw::ReadInputFile(path, &text, &error)) {
    Log("FWK1001E", "schedule file cannot be read: " + error);
    return opened;
  }
  std::vector<qvn::fwcore::ScheduleEntry> entries;
  std::vector<std::string> errors;
  qvn::fwcore::ParseSchedule(text, &entries, &errors);
  // A malformed line is logged but does not stop the well-formed entries from being opened.
  for (const std::string& e : errors) Log("FWK1001E", std::string(path) + ": " + e);
  for (const qvn::fwcore::ScheduleEntry& e : entries) {
    std::string error;
    const unsigned h = qvn::fwcore::Framework::instance().open(e.spec, &error);
    if (h == 0) {
      Log("FWK1002E", std::string(path) + ": schedule line " + std::to_string(e.line) +
                          " (entry \"" + e.spec.name + "\"): " + error);
      continue;
    }
    opened.emplace_back(h, e.spec.interval);
  }
  return opened;
}

}  // namespace

namespace qvn::fwcore {

void ResetStopRequest() {
  // The flag is cleared before the wake-up is drained. A stop arriving in between loses its
  // wake-up but leaves the flag at 1, which the main loop tests before it waits.
  g_stop.store(0);
#ifdef _WIN32
  if (g_stopEvent != nullptr) ResetEvent(g_stopEvent);
#else
  std::uint64_t v;
  // A successful read sets the eventfd counter to zero, so the next one fails at once and ends the
  // loop.
  while (::read(g_stopFd, &v, sizeof v) > 0) {
  }
#endif
}

bool StopRequested() { return g_stop.load() != 0; }

// ---------------------------------------------------------------- Scheduler

Scheduler::Scheduler(int threads) {
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

Scheduler::~Scheduler() { stop(); }

// Returns false once stop() has begun; the task is then discarded and its cancel is not called.
// Otherwise the task runs on a worker, at `due` or later.
bool Scheduler::post(std::function<void()> run, std::function<void()> cancel,
                     Clock::time_point due) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return false;
    heap_.push_back({due, ++seq_, std::move(run), std::move(cancel)});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  cv_.notify_one();
  return true;
}

void Scheduler::Work() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const Clock::time_point due = heap_.front().due;
    if (due > Clock::now()) {
      // The wait also ends when post() signals a new task, so the loop looks at the heap's front
      // again: an earlier task may have arrived.
      cv_.wait_until(lk, due);
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Task t = std::move(heap_.back());
    heap_.pop_back();
    // Another worker may take the next due task meanwhile.
    if (!heap_.empty()) cv_.notify_one();
    // The task runs without the lock, so it may post further tasks itself, as SchedulePeriodic
    // does. An exception leaving it would end the process.
    lk.unlock();
    t.run();
    lk.lock();
  }
}

// Tasks already running are waited for; those still queued are cancelled instead of run. Must not
// be called from a task, since a worker cannot join itself.
void Scheduler::stop() {
  std::vector<Task> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    dropped.swap(heap_);
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Cancels run after the workers have ended and without mu_ held, so a cancel that calls post()
  // gets false rather than a deadlock.
  for (Task& t : dropped)
    if (t.cancel) t.cancel();
}

// Each run posts the next, so samples of one chain do not overlap. The chain ends when sample()
// returns false, when post() refuses during a stop, or after one run if interval is 0. The
// scheduler is captured by reference and must outlive its tasks.
void SchedulePeriodic(Scheduler& scheduler, unsigned handle, int interval,
                      Scheduler::Clock::time_point due, bool closeAfter) {
  scheduler.post(
      [&scheduler, handle, interval, closeAfter] {
        const Scheduler::Clock::time_point start = Scheduler::Clock::now();
        if (!Framework::instance().sample(handle)) return;
        if (interval > 0) {
          // Counted from the start of the sample, so its duration does not add to the period. With
          // interval 60 and a sample taking 90 seconds, the next is due 30 seconds ago and runs at
          // once, but missed periods are not made up.
          SchedulePeriodic(scheduler, handle, interval, start + std::chrono::seconds(interval),
                           closeAfter);
        } else if (closeAfter) {
          Framework::instance().close(handle);
        }
      },
      nullptr, due);
}

}  // namespace qvn::fwcore

// ---------------------------------------------------------------- outside calls

using qvn::fwcore::Framework;

int OSK_Shutdown(int) {
  // The flag is set before the wake-up, so that the loop finds it set when it wakes.
  g_stop.store(1);
#ifdef _WIN32
  if (g_stopEvent != nullptr) SetEvent(g_stopEvent);
#else
  if (g_stopFd >= 0) {
    const std::uint64_t one = 1;
    ssize_t r = ::write(g_stopFd, &one, sizeof one);
    (void)r;  // a full counter still wakes the loop
  }
#endif
  return 0;
}

int OSK_ShutdownRequested() { return g_stop.load() != 0 ? 1 : 0; }

unsigned long OSK_RegisterAgentLoader(unsigned (*loader)()) {
  g_loader.store(loader);
  return 0;
}

namespace {

// Every SAP call of the agent goes through one connection under one lock, so
// sampling threads gain nothing from allocator arenas of their own, while
// each such arena keeps megabytes of freed sample memory between samples:
// with one arena the idle agent stays small. A setting of the operator's
// (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) wins.
void UseOneAllocatorArena() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "arena_max")))
    return;
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

int wexmain(int, char**) {
  // The limit governs arenas created later, so it has to be set before the sampling threads start.
  UseOneAllocatorArena();
  TRC1_BLOCK& trc = qvn::fwcore::FrameworkTrace();
  // A stop requested earlier still counts. This function does not clear the flag, so running it
  // again after a stop needs ResetStopRequest first.
  if (g_stop.load() != 0) return 0;
  Log("FWK1000I", "Framework main loop started.");

  // The loader runs on this thread, before any schedule entry is opened; one registered later has
  // no effect on this run. Its result is ignored.
  if (unsigned (*loader)() = g_loader.load(); loader != nullptr) {
    try {
      loader();
    } catch (...) {
      Log("FWK1003E", "the agent loader failed with an exception");
    }
  }

  // Declared before the server, which holds a pointer to it, so it is destroyed after the server.
  qvn::fwcore::Scheduler scheduler(ThreadCount());
  if (TRC1_Flags(&trc) & 0x01)
    TRC1_Printf(&trc, TRC1_POS, "%d sampling threads", scheduler.threads());
  for (auto [handle, interval] : OpenSchedule())
    qvn::fwcore::SchedulePeriodic(scheduler, handle, interval, qvn::fwcore::Scheduler::Clock::now(),
                                  true);

  qvn::fwcore::Server server(&scheduler);
  std::string error;
  // Not fatal: scheduled sampling goes on without the client port.
  if (!server.start(&error)) Log("FWK1004E", "client port not opened: " + error);

  while (g_stop.load() == 0) {
#ifdef _WIN32
    if (g_stopEvent == nullptr || WaitForSingleObject(g_stopEvent, INFINITE) == WAIT_FAILED) break;
#else
    pollfd p{g_stopFd, POLLIN, 0};
    // Nothing reads the eventfd here, so it stays readable, and a stop between the flag test and
    // this call makes poll return at once. An interrupted poll just tests the flag again.
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) break;
#endif
  }

  Log("FWK1005I", "Framework stopping.");
  // The order matters: the server goes first because it uses the scheduler, then the workers are
  // joined, so that no scheduled sample is running when the handles are closed and the managers
  // shut down.
  server.stop();
  scheduler.stop();
  Framework::instance().closeAll();
  for (const qvn::fwcore::TableEntry& t : Framework::instance().tables()) {
    try {
      // A manager that throws must not keep the remaining ones from being shut down.
      t.manager->Shutdown(1);
    } catch (...) {
    }
  }
  Log("FWK1006I", "Framework main loop ended.");
  return 0;
}

int OSK_SetVersionUsingProduct(const char* product, char* buffer, int size) {
  if (!Acceptable(product, 63)) return 1;
  static const char kVersion[] = "06.10.00";
  Framework::instance().setProduct(product, kVersion);
  if (buffer != nullptr && size > 0) {
    // Cuts the version to the buffer, leaving room for the NUL: size 5 gives "06.1", size 1 an
    // empty text.
    const size_t n = std::min(static_cast<size_t>(size - 1), sizeof kVersion - 1);
    std::memcpy(buffer, kVersion, n);
    buffer[n] = '\0';
  }
  return 0;
}

int OSK_SetAffinity(const char* affinity) {
  if (!Acceptable(affinity, 63)) return 1;
  Framework::instance().addAffinity(affinity);
  return 0;
}

int OSK_SetHostname(const char* hostname) {
  if (!Acceptable(hostname, 63)) return 1;
  // The first argument of setName selects the name: 0 hostname, 1 subsystem id, 2 separator, 3
  // node type.
  Framework::instance().setName(0, hostname);
  return 0;
}

int OSK_SetSubsystemId(const char* subsystemId) {
  if (!Acceptable(subsystemId, 63)) return 1;
  Framework::instance().setName(1, subsystemId);
  return 0;
}

int OSK_SetSeparator(const char* separator) {
  // Empty texts are refused as well, so a separator is exactly one byte.
  if (!Acceptable(separator, 1)) return 1;
  Framework::instance().setName(2, separator);
  return 0;
}

int OSK_SetNodeType(const char* nodeType) {
  if (!Acceptable(nodeType, 63)) return 1;
  Framework::instance().setName(3, nodeType);
  return 0;
}

// A name set by OSK_SetHostname is returned unchanged; otherwise PLOSK_HOSTNAME is used, then the
// system's name.
const char* OSK_GetHostname() {
  std::string name = Framework::instance().names().hostname;
  if (name.empty()) {
    const char* env = OSV1_GetEnv("PLOSK_HOSTNAME");
    if (env != nullptr && *env != '\0') {
      name = env;
    } else {
#ifdef _WIN32
      char buf[256] = {0};
      DWORD size = sizeof buf - 1;
      if (GetComputerNameExA(ComputerNameDnsHostname, buf, &size)) name = buf;
#else
      char buf[256] = {0};
      // The last byte of the zeroed buffer is not offered to gethostname, so a cut name is still
      // terminated.
      if (::gethostname(buf, sizeof buf - 1) == 0) name = buf;
#endif
    }
    // Only the part before the first dot is kept, in lower case: "Web01.example.com" becomes
    // "web01". A name starting with a dot becomes empty and falls back to "localhost".
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty()) name = "localhost";
  }
  return Intern(name);
}

// The caller must pass exactly `count` further arguments, each a const char*; a null one is stored
// as an empty text.
int OSK_Subnode_Register_nAff(const char* name, const char* product, const char* version, int count,
                              ...) {
  if (!Acceptable(name, 63) || count < 0 || count > 16) return 1;
  qvn::fwcore::SubnodeEntry e;
  e.name = name;
  e.product = product != nullptr ? product : "";
  e.version = version != nullptr ? version : "";
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    const char* a = va_arg(ap, const char*);
    e.affinities.push_back(a != nullptr ? a : "");
  }
  va_end(ap);
  return Framework::instance().registerSubnode(std::move(e));
}

int OSK_Subnode_SendRequest() {
  Framework::instance().sendSubnodes();
  return 0;
}
