// Collection unit of table QVNCTS: the plain collection frame with the
// table's own function module and record. To give the table its own
// arguments, filters or steps, describe them in a FrameSpec and hooks (see
// qvn_frame.h) in this header and a qvn10agt.cpp beside it.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvncts_agent : public qvn::collect::FrameAgent<qvn_qvncts_base> {
 public:
  using FrameAgent::FrameAgent;
};
