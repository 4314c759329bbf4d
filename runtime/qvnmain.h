// Agent runtime: the process-wide subnode list, the stop flag and the
// sampling helpers that every table's TakeSample uses.
//
// Lock order: SubNodesLock is never held while orq_data or a framework
// function is called, and nobody waits for the SAP-call lock while holding it.
#pragma once

#include <atomic>
#include <mutex>

// Size of the subnode list and of one name field (terminator included).
inline constexpr int QVN_MAX_SUBNODES = 100;
inline constexpr int QVN_SUBNODE_NAME_SIZE = 64;

// One entry of the subnode list. An empty name marks a free entry; active is
// 1 when the latest completed host-list pass reported the name, else 0.
struct SubNode {
  char name[QVN_SUBNODE_NAME_SIZE];
  int active;
};

// The agent's subnode list, filled in the order names are first registered;
// a name once added stays for the life of the process. Guarded by
// SubNodesLock: hold it while comparing names or copying entries, and work
// on the copy afterwards.
extern SubNode SubNodes[QVN_MAX_SUBNODES];
extern std::mutex SubNodesLock;

// Copies all 100 entries as one consistent snapshot taken under SubNodesLock.
void CopySubNodes(SubNode (&out)[QVN_MAX_SUBNODES]);

// 0 while the agent runs, 1 once the framework loop has returned (or, on
// Windows, the service was stopped).
extern std::atomic<int> Shutdown_Flag;

// --- Sampling helpers ---------------------------------------------------

// 1 when name equals none of the 100 names in SubNodes (empty entries take
// part in the comparison; the active flag is not looked at), else 0.
int NodeIsOffline(const char* name);

// 1 when flag is non-zero and name contains ":Grp" (case-sensitive), else 0.
int NodeIsGrpAndHist(const char* name, int flag);

// Writes the origin-node marker into originnode[0] and nothing else:
// ' ' outside situation samples, '\\' for the first subnode of a situation
// sample, '!' for every other subnode of a situation sample.
void ModifyOriginNode(char* originnode, int situation, int first);

// Next history window of a request. All three buffers hold 17 bytes
// (16-character framework timestamp and a terminator). lastHistEnd starts as
// "0000000000000000"; the first window reaches intervalMs back from now, each
// later one starts where the previous one ended.
void HistoryPeriods(int intervalMs, char* lastHistEnd, char* start, char* end);

// Overwrites the last min(strlen(tag), 3) characters of timestamp with the
// first characters of tag when the timestamp is longer than that; writes no
// terminator. Returns timestamp.
char* FlagPeriod(char* timestamp, const char* tag);

// Period tags written over both bounds of a window.
inline constexpr const char* QVN_TAG_HISTORY = "HST";
inline constexpr const char* QVN_TAG_SITUATION = "SIT";
