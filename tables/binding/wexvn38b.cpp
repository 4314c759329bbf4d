// Binding unit of table QVNDBALOGS.
#include "qvn38agt.h"

QVN_BINDING_DEFINE(dbalogs)
