// Collection unit of table QVNOUTPUT: the output requests of a time window.
//
// A period-window table with one added argument: the spool number of the
// request's NUMBER filter (any operator; the 4 bytes of the integer as the
// framework delivers them for an integer column), sent ahead of the period
// bounds to the parameter "ORQ_NUMBER", which takes a 4-byte integer. Without
// a NUMBER filter the argument holds zero bytes (spool number 0). Every filter
// read is traced under flag 0x08 with its column, length and bytes.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnoutput_agent : public qvn::collect::FrameAgent<qvn_qvnoutput_base> {
 public:
  qvn_qvnoutput_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  static const qvn::collect::FrameSpec& Spec();
};
