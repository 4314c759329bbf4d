// Collection unit of table QVNPERIOD: asks the SAP side to set the period of
// a function for an origin node ("/VANTOR/ORQ_SET_PERIOD").
//
// Every sample makes one call, without a subnode walk, whatever the kind of
// sample: the origin node comes from a filter on ORIGINNODE (sent as it is,
// without a marker), the function from FUNCTION, the period start from a
// PERIOD filter with operator 3 (GE) and the period end from one with any
// other operator. All filters are read in every sample and none is traced;
// the period values are sent as the filters give them. When the call gives
// no row, one placeholder row follows, in situation samples too, with the
// origin node zero-filled (not blank-padded) in originnode.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnperiod_agent : public qvn::collect::FrameAgent<qvn_qvnperiod_base> {
 public:
  qvn_qvnperiod_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  bool KeepsSituationTime(const qvn::collect::Sample&) override { return false; }
};
