// Base services of the agent framework: process start, environment, locks.
//
// Environment
//   OSV1_GetEnv reads the real process environment. A variable that is set but
//   empty yields "" (it counts as set); an unset variable yields `dflt`, which
//   is nullptr unless the caller gives a default. Values are returned whole:
//   callers cut them to their own field widths.
//
//   OSV1_PutEnv("NAME=value") sets a variable of the process environment. The
//   framework keeps its own copy of every text it is handed, for the life of
//   the process, so pointers returned by OSV1_GetEnv stay valid.
//   When one name is put several times, the LAST put wins, and a put replaces a
//   value that the process inherited from its parent. (The registry loader of
//   the Windows host hands the instance level first and the topmost level
//   last, so there the topmost level's value is the one the process sees.)
//   A text without "=" or with an empty name is refused (result non-zero).
//   A text "NAME=" sets the variable to the empty value.
//
// Locks
//   OSV1_LOCK is an opaque handle to a recursive mutex: the thread that holds
//   it may take it again (each OSV1_GetLock needs its OSV1_ReleaseLock).
#pragma once

// Result codes of the OSV1 functions.
enum : int {
  OSV1_OK = 0,
  OSV1_E_ARG = 1,     // null or malformed argument
  OSV1_E_SYSTEM = 2,  // the operating system refused (setenv failed, ...)
};

// Starts the framework's base services for this process: records the
// component name (qvn::fw::ComponentName), reads the framework's own settings
// (trace flags, trace/log/message files, see trc1.h, plosk_log.h, tunms.h).
// No command-line argument is consumed; argc and argv are left as they are.
// May be called again (it re-reads the settings). Returns OSV1_OK.
int OSV1_Main(int* argc, char** argv, const char* component);

// The value of environment variable `name`, or `dflt` when it is not set.
const char* OSV1_GetEnv(const char* name, const char* dflt = nullptr);

// Sets "NAME=value" in the process environment (last put wins, replaces an
// inherited value). Returns OSV1_OK or an error code.
int OSV1_PutEnv(const char* nameEqValue);

// Opaque lock handle.
typedef struct OSV1_LockRec* OSV1_LOCK;

// Creates a lock; *lock receives the handle. Returns OSV1_OK or OSV1_E_ARG.
int OSV1_CreateLock(OSV1_LOCK* lock);
// Destroys a lock that no thread holds; *lock becomes nullptr. Null is a no-op.
int OSV1_DestroyLock(OSV1_LOCK* lock);
// Takes the lock (waits; recursive for the holding thread).
int OSV1_GetLock(OSV1_LOCK lock);
// Releases one hold of the lock taken by this thread.
int OSV1_ReleaseLock(OSV1_LOCK lock);

namespace qvn::fw {

// Component name given to OSV1_Main ("" before it was called). The text stays
// valid until the next OSV1_Main.
const char* ComponentName();

// Re-reads the framework's own environment settings (trace flags, file
// locations). OSV1_Main calls it; tests call it after changing the environment.
void ReloadServiceSettings();

// Files that must not outlive the process, such as the client port's token:
// a token left behind would let qvnclient trust whoever listens on the port
// next. The owner removes them on an orderly stop; RemoveFilesAtFatalExit,
// which the agent's fatal exit calls, removes those still named.
void RemoveAtFatalExit(const char* path);
void ForgetAtFatalExit(const char* path);
void RemoveFilesAtFatalExit();

}  // namespace qvn::fw
