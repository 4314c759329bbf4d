// Collection unit of table QVNUSERS: the users logged on of each subnode, as a
// snapshot table (qvn_snapshot.h). Its placeholder row carries
// "Error" at the start of `tcode` (the rest stays zero).
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnusers_agent : public qvn::collect::SnapshotAgent<qvn_qvnusers_base> {
 public:
  qvn_qvnusers_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : SnapshotAgent(detail, context, manager, Spec()) {}
  static const qvn::collect::FrameSpec& Spec();
};
