// Collection unit of table QVNR3ACTN: actions on SAP alerts.
//
// A request names the action in a filter on ACTION (the last one wins, cut
// to 199 bytes); each sample sends it to "/VANTOR/ORQ_R3_ACTION" once per
// subnode and delivers the result rows. A result row whose action begins
// "CLOSE1", "RESET1" or "CLOSEA" and whose returncode is 0 closes the cached
// alert whose number stands in characters 5-14 of returnvalu: after the row
// was delivered, the first cached alert with that aluniqnum leaves the alert
// cache (qvn02agt.h), so alert samples stop delivering it.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnr3actn_agent : public qvn::collect::FrameAgent<qvn_qvnr3actn_base> {
 public:
  qvn_qvnr3actn_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void AfterRow(const char* row, qvn::collect::Sample& sample) override;
};

namespace qvn::r3actn {
// The alert number in characters 5-14 of returnvalu: leading blanks skipped,
// an optional sign, then digits up to the first other character; 0 when no
// digit follows. false when the number does not fit an int.
bool ParseAlertNumber(const char* returnvalu, int* number);
}  // namespace qvn::r3actn
