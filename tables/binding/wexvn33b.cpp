// Binding unit of table QVNGWYSTAT.
#include "qvn33agt.h"

QVN_BINDING_DEFINE(gwystat)
