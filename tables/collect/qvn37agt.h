// Collection unit of table QVNSAPROUT: the SAProuter log entries of a time window. Each
// sample asks every subnode for the window that the period-window frame
// chooses (history window, situation window or the request's PERIODEND
// filters) and delivers the rows it answers.
#pragma once

#include "qvn_bindings.h"
#include "qvn_frame.h"

class qvn_qvnsaprout_agent : public qvn::collect::PeriodAgent<qvn_qvnsaprout_base> {
 public:
  using PeriodAgent::PeriodAgent;
};
