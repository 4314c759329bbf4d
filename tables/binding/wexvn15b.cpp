// Binding unit of table QVNSDETAIL.
#include "qvn15agt.h"

QVN_BINDING_DEFINE(sdetail)
