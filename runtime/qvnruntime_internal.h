// Pieces shared by the runtime's own units.
#pragma once

#include <cstddef>
#include <string>

struct orq_hosts_row_t;

namespace qvn::runtime {

// One "/VANTOR/ORQ_HOSTS" row as texts: each field ends at its first NUL or
// at the end of the field.
struct HostRow {
  std::string name, product, version, dbhost;
};

HostRow ReadHostRow(const orq_hosts_row_t& row);

// One host-list call: orq_data with an empty origin node, the product
// version and two empty arguments. Call until it returns non-zero.
int FetchHostRow(orq_hosts_row_t* row);

// Empties all 100 names and clears every active flag.
void ClearSubNodes();
// Slot of the first entry whose name equals `name` (empty entries take part),
// or -1.
int FindSubNode(const std::string& name);
// Puts `name` into the first free entry with active flag 1 and writes the
// "Adding subnode" line. Returns the slot, or -1 when no entry is free or the
// name does not fit an entry (refused with a trace line).
int AddSubNode(const std::string& name, const char* who);
// Registers the row's subnode with the framework (and sends it). `who` is the
// prefix of the trace lines ("PlMain: ", "SubnodeRegister: "); a failure's
// detail lines carry "XXX" when failureAllNumbered, else "000".
bool RegisterSubnode(const HostRow& row, const char* who, bool failureAllNumbered);

// The re-registration thread's pace, defined alone in subnode_pace.cpp so that
// a test program can link its own: the seconds between two passes, given the
// PLOSK_HEARTBEAT interval, and the end of each pass (finished, or skipped at
// the stop).
int SubnodeRegisterInterval(int heartbeatSeconds);
void SubnodeRegisterPassEnded();

}  // namespace qvn::runtime
