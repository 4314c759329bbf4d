// Collection unit of table QVNORASUM: the database summary of each subnode, as a
// snapshot table (qvn_snapshot.h). Its placeholder row carries
// "Database" at the start of `object` (the rest stays zero).
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnorasum_agent : public qvn::collect::SnapshotAgent<qvn_qvnorasum_base> {
 public:
  qvn_qvnorasum_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : SnapshotAgent(detail, context, manager, Spec()) {}
  static const qvn::collect::FrameSpec& Spec();
};
