// Collection unit of table QVNMTSTATE: the states of monitoring-tree
// elements from "/VANTOR/ORQ_CCMS_MTE_STATE".
//
// Every call sends "ALL" as its first argument (the origin node is still
// built and traced), then the monitor set (MONSET filter), the monitor
// (MONITOR) and the number: the decimal text of the 4-byte integer of a
// NUMBER or PARINTRE filter, "0" when none set it. Filters are read in every
// sample, named situations included; each number filter and the final
// number are traced whatever the trace flags. Every sample walks the
// request's subnodes; group subnodes are skipped in every situation sample.
// No "Object:  %s" lines are written.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnmtstate_agent : public qvn::collect::FrameAgent<qvn_qvnmtstate_base> {
 public:
  qvn_qvnmtstate_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample& sample) override;
  void AfterFilters(qvn::collect::Sample& sample) override;
  void OriginArgument(qvn::collect::Sample& sample) override;
};
