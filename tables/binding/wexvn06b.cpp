// Binding unit of table QVNPERF.
#include "qvn06agt.h"

QVN_BINDING_DEFINE(perf)
