// Binding unit of table QVNGWYCONN.
#include "qvn32agt.h"

QVN_BINDING_DEFINE(gwyconn)
