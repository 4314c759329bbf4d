// Collection unit of table QVNCTSLOG: the log of one transport request from
// "/VANTOR/ORQ_CTS_LOG". A filter on NUMBER or LNUMBER names the transport
// (transport_num, 21 characters), one on LOGNAME the log (transport_log, 100
// characters); any operator, the last such filter wins, and a named
// situation sample reads no filter. The function module is called for every
// subnode also without a transport number.
//
// QVNCTSOBJ (qvn11agt.h) and QVNCTSSTEP (qvn12agt.h) run the same sample
// with the transport number alone: TransportArguments gives the three tables
// their arguments.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

namespace qvn::cts {
// The frame options of a transport table; `logName` adds the LOGNAME argument.
collect::FrameSpec TransportArguments(bool logName);
}  // namespace qvn::cts

class qvn_qvnctslog_agent : public qvn::collect::FrameAgent<qvn_qvnctslog_base> {
 public:
  qvn_qvnctslog_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
