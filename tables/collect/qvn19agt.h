// Collection unit of table QVNBUFFER: the plain collection frame with the
// table's own function module and record. To give the table its own
// arguments, filters or steps, describe them in a FrameSpec and hooks (see
// qvn_frame.h) in this header and a qvn19agt.cpp beside it.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnbuffer_agent : public qvn::collect::FrameAgent<qvn_qvnbuffer_base> {
 public:
  using FrameAgent::FrameAgent;
};
