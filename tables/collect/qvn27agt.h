// Collection unit of table QVNUSRINFO: the master data of users from
// "/VANTOR/ORQ_USER_INFORMATION". The user id (12 characters) and client (3)
// start as "N/A" every sample; a filter on USERID or CLIENT replaces them
// (any operator, the last such filter wins); a named situation sample reads
// no filter. A placeholder row repeats its "+RF"/"+AB" marker at the start
// of ufullname.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnusrinfo_agent : public qvn::collect::FrameAgent<qvn_qvnusrinfo_base> {
 public:
  qvn_qvnusrinfo_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
