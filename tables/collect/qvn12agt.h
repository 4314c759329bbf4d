// Collection unit of table QVNCTSSTEP: the steps of one transport request from
// "/VANTOR/ORQ_CTS_STEPS". It runs the sample of QVNCTSLOG (qvn13agt.h) with the
// transport number alone, from a filter on NUMBER or LNUMBER.
#pragma once

#include "qvn13agt.h"

class qvn_qvnctsstep_agent : public qvn::collect::FrameAgent<qvn_qvnctsstep_base> {
 public:
  qvn_qvnctsstep_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
