// Collection unit of table QVNMAP: the system map, fetched once per sample
// for the whole SAP system.
//
// Every sample, whatever its kind and whichever subnodes the request names,
// makes one call of "/VANTOR/ORQ_MAP" with four empty arguments: no subnode
// walk, no origin node, no marker, and no "Calling function module" trace.
// When that call gives no row, the sample, situation samples included, gets
// one placeholder row naming no subnode: zeros but sysid "+RF"/"+AB".
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnmap_agent : public qvn::collect::FrameAgent<qvn_qvnmap_base> {
 public:
  qvn_qvnmap_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : FrameAgent(detail, context, manager, Spec()) {}
  static const qvn::collect::FrameSpec& Spec();
};
