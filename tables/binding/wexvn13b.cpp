// Binding unit of table QVNCTSLOG.
#include "qvn13agt.h"

QVN_BINDING_DEFINE(ctslog)
