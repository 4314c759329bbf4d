// Snapshot tables: the current state of one SAP area, fetched per subnode
// with the origin node as the only argument (work processes, buffers, locks,
// users, ...).
//
// They run the plain collection frame with one difference: the history walk
// reads each entry of the agent's subnode list when it reaches it (under the
// subnode-list lock, released before the call), so a re-registration pass
// during the walk is seen by the entries not yet visited.
//
//   class qvn_qvnlocks_agent : public qvn::collect::SnapshotAgent<qvn_qvnlocks_base> {
//    public:
//     using SnapshotAgent::SnapshotAgent;
//   };
//
// A table whose placeholder row names something passes its own spec,
// snapshotSpec<Rec>({.placeholderText = {...}}), to the second constructor.
#pragma once

#include "qvn_frame.h"

namespace qvn::collect {

template <class Rec>
FrameSpec snapshotSpec(FrameSpec overrides = {}) {
  overrides.walk = Walk::EntryByEntry;
  return standardSpec<Rec>(overrides);
}

template <class Base>
class SnapshotAgent : public FrameAgent<Base> {
 public:
  using Record = typename Base::Record;

  SnapshotAgent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : FrameAgent<Base>(detail, context, manager, snapshotPlainSpec()) {}
  SnapshotAgent(RequestDetail* detail, ContextInfo* context, TableManager* manager,
                const FrameSpec& spec)
      : FrameAgent<Base>(detail, context, manager, spec) {}

  static const FrameSpec& snapshotPlainSpec() {
    static const FrameSpec spec = snapshotSpec<Record>();
    return spec;
  }
};

}  // namespace qvn::collect
