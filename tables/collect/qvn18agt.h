// Collection unit of table QVNFSYSTEM: the file systems of each subnode from
// "/VANTOR/ORQ_FILE_SYSTEM". A filter on INSTANCE names an instance
// (instance_name, 20 characters), one on NAME a file system (file_system, 36
// characters); any operator, the last such filter wins, and a named
// situation sample reads no filter. The filters are not traced.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnfsystem_agent : public qvn::collect::FrameAgent<qvn_qvnfsystem_base> {
 public:
  qvn_qvnfsystem_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
