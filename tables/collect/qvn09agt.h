// Collection unit of table QVNJOBLOG: the log of one background job from
// "/VANTOR/ORQ_JOB_LOG".
//
// The job is named by filters (any operator; a named situation sample reads
// none): NUMBER carries the job number as a 4-byte integer, JOBCOUNT the job
// count as text, NAME or UNAME the job name. The number also goes as
// job_num, as its decimal text when it lies in 0..99999999; the last filter
// that touches an argument decides it. Beyond the detail-table frame:
//   - job number -1: no call at all; the subnode's placeholder row says "+JB"
//     (unless "+RF" or "+AB" is pending);
//   - a row the SAP side marks with sysid "+++" gets the blank-padded subnode
//     name, the job number and the job name (at the start of name and uname)
//     before it is delivered;
//   - a placeholder row carries the job number and the job name too.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnjoblog_agent : public qvn::collect::FrameAgent<qvn_qvnjoblog_base> {
 public:
  qvn_qvnjoblog_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();

 protected:
  void BeginSample(qvn::collect::Sample& sample) override;
  void OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample& sample) override;
  bool SkipCall(qvn::collect::Sample& sample) override;
  void OnRow(char* row, qvn::collect::Sample& sample) override;
  void FillPlaceholder(char* row, qvn::collect::Sample& sample) override;

 private:
  // Writes the job number and name into a row.
  void WriteJobKey(qvn_qvnjoblog_data_t& row, const qvn::collect::Sample& sample) const;

  int jobNumber_ = 0;  // of the sample in progress
};
