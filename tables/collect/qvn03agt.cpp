// Collection unit of table QVNSYS (see qvn03agt.h).
#include "qvn03agt.h"

#include <cstddef>
#include <cstring>

#include "osk_time.h"

// Layers one flag over the snapshot sample, set by a filter on the column INSTANCE. BeginSample
// lowers it, OnFilter raises it, and both OriginArgument and StopWalk act on it, so it has to be
// cleared before the filters of a sample are read, or a later sample would inherit it.
const qvn::collect::FrameSpec& qvn_qvnsys_agent::Spec() {
  static const qvn::collect::FrameSpec spec =
      qvn::collect::snapshotSpec<qvn_qvnsys_data_t>({.scanFilters = true});
  return spec;
}

void qvn_qvnsys_agent::BeginSample(qvn::collect::Sample&) { instanceFilter_ = false; }

void qvn_qvnsys_agent::OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample&) {
  if (filter.columnName != nullptr && std::strcmp(filter.columnName, "INSTANCE") == 0)
    instanceFilter_ = true;
}

void qvn_qvnsys_agent::OriginArgument(qvn::collect::Sample& sample) {
  // The 4 bytes include the terminating zero, so the argument reads as ALL whatever stood in the
  // record before.
  if (instanceFilter_) std::memcpy(sample.record, "ALL", 4);
}

void qvn_qvnsys_agent::OnRow(char* row, qvn::collect::Sample& sample) {
  std::memcpy(row + offsetof(qvn_qvnsys_data_t, originnode), sample.padded,
              qvn::collect::kOriginWidth);
}

void qvn_qvnsys_agent::FillPlaceholder(char* row, qvn::collect::Sample&) {
  char stamp[17] = {};
  OSK_GenerateTimeStamp(stamp, 0);
  std::memcpy(row + offsetof(qvn_qvnsys_data_t, samp_time), stamp,
              strnlen(stamp, sizeof qvn_qvnsys_data_t::samp_time));
}

bool qvn_qvnsys_agent::StopWalk(qvn::collect::Sample&) { return instanceFilter_; }
