// Binding unit of table QVNNUMDTL.
#include "qvn35agt.h"

QVN_BINDING_DEFINE(numdtl)
