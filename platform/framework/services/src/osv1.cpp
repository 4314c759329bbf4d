#include "osv1.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

// getenv and putenv are not safe against each other; every access made
// through these services takes this lock.
std::mutex& EnvMutex() {
  static std::mutex m;
  return m;
}

// Texts handed to putenv must live as long as the environment refers to
// them, and pointers that OSV1_GetEnv returned earlier point into them too:
// they are kept for the life of the process (never destroyed, also not at exit).
std::vector<char*>& KeptTexts() {
  static auto* kept = new std::vector<char*>;
  return *kept;
}

std::mutex& ComponentMutex() {
  static std::mutex m;
  return m;
}
std::string& Component() {
  static auto* c = new std::string;
  return *c;
}

}  // namespace

struct OSV1_LockRec {
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // touched only by the owner
};

const char* OSV1_GetEnv(const char* name, const char* dflt) {
  if (name == nullptr || *name == '\0') return dflt;
  std::lock_guard<std::mutex> lk(EnvMutex());
  const char* v = std::getenv(name);
  return v != nullptr ? v : dflt;
}

int OSV1_PutEnv(const char* nameEqValue) {
  if (nameEqValue == nullptr) return OSV1_E_ARG;
  const char* eq = std::strchr(nameEqValue, '=');
  if (eq == nullptr || eq == nameEqValue) return OSV1_E_ARG;
  const std::size_t len = std::strlen(nameEqValue);
  char* copy = new char[len + 1];
  std::memcpy(copy, nameEqValue, len + 1);
  std::lock_guard<std::mutex> lk(EnvMutex());
  KeptTexts().push_back(copy);
  // putenv takes the text itself into the environment: a later put of the
  // same name replaces it, and so does it replace an inherited value.
  if (::putenv(copy) != 0) return OSV1_E_SYSTEM;
  return OSV1_OK;
}

int OSV1_Main(int* argc, char** argv, const char* component) {
  (void)argc;
  (void)argv;
  {
    std::lock_guard<std::mutex> lk(ComponentMutex());
    Component() = component != nullptr ? component : "";
  }
  qvn::fw::ReloadServiceSettings();
  return OSV1_OK;
}

int OSV1_CreateLock(OSV1_LOCK* lock) {
  if (lock == nullptr) return OSV1_E_ARG;
  *lock = new OSV1_LockRec;
  return OSV1_OK;
}

int OSV1_DestroyLock(OSV1_LOCK* lock) {
  if (lock == nullptr) return OSV1_E_ARG;
  delete *lock;
  *lock = nullptr;
  return OSV1_OK;
}

int OSV1_GetLock(OSV1_LOCK lock) {
  if (lock == nullptr) return OSV1_E_ARG;
  lock->mutex.lock();
  lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++lock->depth;
  return OSV1_OK;
}

int OSV1_ReleaseLock(OSV1_LOCK lock) {
  if (lock == nullptr) return OSV1_E_ARG;
  // Releasing a lock this thread does not hold would be undefined behaviour
  // of the mutex: refuse it.
  if (lock->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return OSV1_E_ARG;
  if (--lock->depth == 0) lock->owner.store(std::thread::id{}, std::memory_order_relaxed);
  lock->mutex.unlock();
  return OSV1_OK;
}

namespace qvn::fw {

const char* ComponentName() {
  std::lock_guard<std::mutex> lk(ComponentMutex());
  return Component().c_str();
}

void ReloadServiceSettings() {
  detail::ReloadTraceSettings();
  detail::ReloadLogSettings();
  detail::ReloadMessageSettings();
}

namespace {
std::mutex fatalExitMu;
std::vector<std::string>& FatalExitFiles() {
  static auto* files = new std::vector<std::string>();  // never destroyed: used at any exit
  return *files;
}
}  // namespace

void RemoveAtFatalExit(const char* path) {
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> lk(fatalExitMu);
  FatalExitFiles().emplace_back(path);
}

void ForgetAtFatalExit(const char* path) {
  if (path == nullptr) return;
  std::lock_guard<std::mutex> lk(fatalExitMu);
  auto& files = FatalExitFiles();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (*it == path) {
      files.erase(it);
      break;
    }
  }
}

void RemoveFilesAtFatalExit() {
  std::lock_guard<std::mutex> lk(fatalExitMu);
  for (const std::string& f : FatalExitFiles()) std::remove(f.c_str());
  FatalExitFiles().clear();
}

}  // namespace qvn::fw
