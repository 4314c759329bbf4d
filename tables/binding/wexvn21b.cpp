// Binding unit of table QVNBDCLOG.
#include "qvn21agt.h"

QVN_BINDING_DEFINE(bdclog)
