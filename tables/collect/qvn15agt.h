// Collection unit of table QVNSDETAIL: the detail of system-log entries from
// "/VANTOR/ORQ_SYS_DETAIL".
//
// Filters on TIME, RECNUM and INSTANCE (any operator, read in every sample,
// not traced) give the entry time, record number and instance, which go to
// every subnode behind the bare subnode name (no marker character). The
// walk is always over the request's subnodes, history requests included;
// group subnodes are called like the others; a subnode without a row gets a
// placeholder row in situation samples too.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnsdetail_agent : public qvn::collect::FrameAgent<qvn_qvnsdetail_base> {
 public:
  qvn_qvnsdetail_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void OriginArgument(qvn::collect::Sample& sample) override;
  bool KeepsSituationTime(const qvn::collect::Sample&) override { return false; }
};
