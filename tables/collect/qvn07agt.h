// Collection unit of table QVNTRANS: transaction performance of a time window.
//
// A period-window table with one added argument behind the period bounds:
// the aggregation level of the request's AGGREGAT filter (any operator, at
// most 6 characters; empty, so sent as no value, without one). Its "Arg"
// trace line comes right after the origin node. Where it departs from the
// other period-window tables:
//   - every sample reads all filters, a named situation sample too (its
//     situation window then replaces the PERIODEND values, the aggregate
//     stays);
//   - every sample asks the framework again whether the request collects
//     history;
//   - a history sample sends the aggregate "HIST", whatever the filter says,
//     and its first subnode called gets "\" in a situation sample even within
//     10 seconds of the table's previous situation sample;
//   - only a named situation sample becomes the table's last situation
//     sample; every other one, a nameless situation sample too, clears it.
// A placeholder row carries the aggregate sent, blank-padded to 6, in
// `aggregat`.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvntrans_agent : public qvn::collect::FrameAgent<qvn_qvntrans_base> {
 public:
  qvn_qvntrans_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void BeginSample(qvn::collect::Sample& sample) override;
  void AfterWindow(qvn::collect::Sample& sample) override;
  void FillPlaceholder(char* row, qvn::collect::Sample& sample) override;
  bool KeepsSituationTime(const qvn::collect::Sample& sample) override;
};
