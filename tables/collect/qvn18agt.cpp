// Collection unit of table QVNFSYSTEM (see qvn18agt.h).
#include "qvn18agt.h"

namespace {

// Fetches file systems, narrowed by an instance and a file system name that two filters supply.
// The arg of a filter entry is an index into args of the specification, so the two lists have to
// change together.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "INSTANCE", .arg = 0},
                                                {.column = "NAME", .arg = 1}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnfsystem_agent::Spec() {
  // The widths leave a byte for the terminating zero: 21 takes 20 characters, 37 takes 36.
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnfsystem_data_t>({
      .args = {{.name = "instance_name", .width = 21}, {.name = "file_system", .width = 37}},
      .filters = kFilters,
      .filterCount = 2,
      .scanFilters = true,
      .cutWholeUtf8 = true,
  });
  return spec;
}

qvn_qvnfsystem_agent::qvn_qvnfsystem_agent(RequestDetail* detail, ContextInfo* context,
                                           TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
