// Collection unit of table QVNOSP: the operating-system performance of each subnode, as a
// snapshot table (qvn_snapshot.h) with no argument besides the origin node and
// nothing in its placeholder row besides originnode and sysid.
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnosp_agent : public qvn::collect::SnapshotAgent<qvn_qvnosp_base> {
 public:
  using SnapshotAgent::SnapshotAgent;
};
