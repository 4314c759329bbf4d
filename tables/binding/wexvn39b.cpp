// Binding unit of table QVNTRANRFC.
#include "qvn39agt.h"

QVN_BINDING_DEFINE(tranrfc)
