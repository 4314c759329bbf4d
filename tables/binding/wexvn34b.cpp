// Binding unit of table QVNNUMSUMM.
#include "qvn34agt.h"

QVN_BINDING_DEFINE(numsumm)
