// Binding unit of table QVNLOGNINF.
#include "qvn43agt.h"

QVN_BINDING_DEFINE(logninf)
