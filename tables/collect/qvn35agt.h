// Collection unit of table QVNNUMDTL: the number-range detail of each subnode, as a
// snapshot table (qvn_snapshot.h) with no argument besides the origin node and
// nothing in its placeholder row besides originnode and sysid.
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnnumdtl_agent : public qvn::collect::SnapshotAgent<qvn_qvnnumdtl_base> {
 public:
  using SnapshotAgent::SnapshotAgent;
};
