// Collection unit of table QVNSYS: the configuration and state of the SAP
// system and its instances, a snapshot table (qvn_snapshot.h) with these
// rules of its own:
//   - a request with a filter on the column INSTANCE (exactly that name; its
//     operator and value do not matter) makes one call per sample, for the
//     first subnode that is online and not a skipped group subnode, with
//     "ALL" as first argument instead of the origin node, and every instance
//     SAP returns is delivered: our framework hands filters to the table and
//     selects no rows by them (only a request's thresholds test rows), so a
//     request that wants some instances only says so with a threshold on
//     INSTANCE. The filters of a named situation are not read;
//   - every delivered row carries the subnode name, blank-padded to 64, in
//     originnode, whatever the SAP side put there;
//   - the placeholder row carries the time of the sample in samp_time.
#pragma once

#include "qvn_bindings.h"
#include "qvn_snapshot.h"

class qvn_qvnsys_agent : public qvn::collect::SnapshotAgent<qvn_qvnsys_base> {
 public:
  qvn_qvnsys_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : SnapshotAgent(detail, context, manager, Spec()) {}
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void BeginSample(qvn::collect::Sample& sample) override;
  void OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample& sample) override;
  void OriginArgument(qvn::collect::Sample& sample) override;
  void OnRow(char* row, qvn::collect::Sample& sample) override;
  void FillPlaceholder(char* row, qvn::collect::Sample& sample) override;
  bool StopWalk(qvn::collect::Sample& sample) override;

 private:
  // This sample's request filters on INSTANCE (the framework never samples
  // one request on two threads at once).
  bool instanceFilter_ = false;
};
