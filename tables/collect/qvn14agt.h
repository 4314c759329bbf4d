// Collection unit of table QVNSLOG: the plain collection frame with the
// table's own function module and record. To give the table its own
// arguments, filters or steps, describe them in a FrameSpec and hooks (see
// qvn_frame.h) in this header and a qvn14agt.cpp beside it.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnslog_agent : public qvn::collect::FrameAgent<qvn_qvnslog_base> {
 public:
  using FrameAgent::FrameAgent;
};
