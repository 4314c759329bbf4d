// Collection unit of table QVNUPDATES: the update records of a time window. Each
// sample asks every subnode for the window that the period-window frame
// chooses (history window, situation window or the request's PERIODEND
// filters) and delivers the rows it answers.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnupdates_agent : public qvn::collect::PeriodAgent<qvn_qvnupdates_base> {
 public:
  using PeriodAgent::PeriodAgent;
};
