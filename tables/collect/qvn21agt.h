// Collection unit of table QVNBDCLOG: the log messages of one batch-input
// session from "/VANTOR/ORQ_BDC_LOG". A filter on SESSION or USESSION names
// the session, one on QUEUEID the queue identifier (any operator; the last
// such filter wins); both go to every subnode behind the origin node. A
// named situation sample reads no filter. A placeholder row repeats its
// "+RF"/"+AB" marker at the start of exechost.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnbdclog_agent : public qvn::collect::FrameAgent<qvn_qvnbdclog_base> {
 public:
  qvn_qvnbdclog_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
