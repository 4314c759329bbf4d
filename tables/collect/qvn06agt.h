// Collection unit of table QVNPERF: response times of a time window.
//
// A period-window table with one added argument behind the period bounds:
// the instance of the request's INSTANCE filter (any operator, at most 20
// characters; empty, so sent as no value, without one). Its "Arg" trace line
// comes right after the origin node. A placeholder row carries "Dialog"
// blank-padded to 12 in `servtype`.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnperf_agent : public qvn::collect::FrameAgent<qvn_qvnperf_base> {
 public:
  qvn_qvnperf_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void FillPlaceholder(char* row, qvn::collect::Sample& sample) override;
};
