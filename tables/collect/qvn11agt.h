// Collection unit of table QVNCTSOBJ: the objects of one transport request from
// "/VANTOR/ORQ_CTS_OBJECTS". It runs the sample of QVNCTSLOG (qvn13agt.h) with the
// transport number alone, from a filter on NUMBER or LNUMBER.
#pragma once

#include "qvn13agt.h"

class qvn_qvnctsobj_agent : public qvn::collect::FrameAgent<qvn_qvnctsobj_base> {
 public:
  qvn_qvnctsobj_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
