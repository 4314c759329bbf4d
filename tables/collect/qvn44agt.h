// Collection unit of table QVNARCHIVE: the archiving, queue and background
// counters of each subnode from "/VANTOR/ORQ_ARCHIVE". The table uses the
// collection frame as it is: the origin node is its only argument.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnarchive_agent : public qvn::collect::FrameAgent<qvn_qvnarchive_base> {
 public:
  using FrameAgent::FrameAgent;
};
