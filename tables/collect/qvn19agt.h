// Collection unit of table QVNBUFFER: the buffers of each subnode, as a
// snapshot table (qvn_snapshot.h). Its placeholder row carries
// "Roll Area" padded with blanks to the 36 bytes of `name`.
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnbuffer_agent : public qvn::collect::SnapshotAgent<qvn_qvnbuffer_base> {
 public:
  qvn_qvnbuffer_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : SnapshotAgent(detail, context, manager, Spec()) {}
  static const qvn::collect::FrameSpec& Spec();
};
