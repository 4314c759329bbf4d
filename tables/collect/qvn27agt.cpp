// Collection unit of table QVNUSRINFO (see qvn27agt.h).
#include "qvn27agt.h"

#include <cstddef>

namespace {

// Without a match both entries accept any operator. A filter with a non-null value of length 0
// still clears the "N/A" and sends an empty text.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "USERID", .arg = 0},
                                                {.column = "CLIENT", .arg = 1}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnusrinfo_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnusrinfo_data_t>({
      .args = {{.name = "userid", .width = 13, .initial = "N/A"},
               {.name = "client", .width = 4, .initial = "N/A"}},
      .filters = kFilters,
      .filterCount = 2,
      .scanFilters = true,
      .cutWholeUtf8 = true,
      .markerCopyOffset = offsetof(qvn_qvnusrinfo_data_t, ufullname),
  });
  return spec;
}

// Spec() has to be passed on: the three-argument FrameAgent constructor would take plainSpec(),
// which declares no arguments and scans no filters.
qvn_qvnusrinfo_agent::qvn_qvnusrinfo_agent(RequestDetail* detail, ContextInfo* context,
                                           TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
