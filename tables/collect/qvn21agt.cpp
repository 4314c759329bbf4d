// Collection unit of table QVNBDCLOG (see qvn21agt.h).
#include "qvn21agt.h"

#include <cstddef>

namespace {

// Fetches the messages of one batch-input session, named by two arguments that three filters fill.
// SESSION and USESSION share argument 0, so a request with both sends a single value.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "SESSION", .arg = 0},
                                                {.column = "USESSION", .arg = 0},
                                                {.column = "QUEUEID", .arg = 1}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnbdclog_agent::Spec() {
  // filterCount has to match the entries of kFilters. The marker copy is given as a byte offset
  // taken from the record, so it follows exechost when the layout changes.
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnbdclog_data_t>({
      .args = {{.name = "session", .width = 39}, {.name = "queueid", .width = 21}},
      .filters = kFilters,
      .filterCount = 3,
      .scanFilters = true,
      .filterTrace = true,
      .cutWholeUtf8 = true,
      .markerCopyOffset = offsetof(qvn_qvnbdclog_data_t, exechost),
  });
  return spec;
}

qvn_qvnbdclog_agent::qvn_qvnbdclog_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
