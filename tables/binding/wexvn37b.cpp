// Binding unit of table QVNSAPROUT.
#include "qvn37agt.h"

QVN_BINDING_DEFINE(saprout)
