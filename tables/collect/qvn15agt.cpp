// Collection unit of table QVNSDETAIL (see qvn15agt.h).
#include "qvn15agt.h"

#include <cstring>

namespace {

// Sends an entry time, a record number and an instance, each from its own filter, along with the
// subnode name. The specification departs from the standard one in its walk, its group handling
// and its placeholders, and OriginArgument replaces the name the frame prepared with the bare one.
constexpr qvn::collect::FilterMap kFilters[] = {
    {.column = "TIME", .arg = 0}, {.column = "RECNUM", .arg = 1}, {.column = "INSTANCE", .arg = 2}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnsdetail_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnsdetail_data_t>({
      .args = {{.name = "entry_time", .width = 17},
               {.name = "record_num", .width = 17},
               {.name = "instance_name", .width = 21}},
      .filters = kFilters,
      .filterCount = 3,
      .scanFilters = true,
      .stopRule = false,
      .walk = qvn::collect::Walk::RequestOnly,
      .placeholderInSituation = true,
      .groups = qvn::collect::GroupSkip::Never,
      .cutWholeUtf8 = true,
  });
  return spec;
}

qvn_qvnsdetail_agent::qvn_qvnsdetail_agent(RequestDetail* detail, ContextInfo* context,
                                           TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

// The bare subnode name, without the marker the frame wrote in front of it.
void qvn_qvnsdetail_agent::OriginArgument(qvn::collect::Sample& sample) {
  // Copies the whole name buffer and not just its letters: over a marked \ABC, the three bytes ABC
  // alone would leave ABCC.
  std::memcpy(sample.record, sample.name, sizeof sample.name);
}
