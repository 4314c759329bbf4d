// Collection unit of table QVNLOGNGRP: the logon groups and their instances of each subnode, as a
// snapshot table (qvn_snapshot.h) with no argument besides the origin node and
// nothing in its placeholder row besides originnode and sysid.
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnlogngrp_agent : public qvn::collect::SnapshotAgent<qvn_qvnlogngrp_base> {
 public:
  using SnapshotAgent::SnapshotAgent;
};
