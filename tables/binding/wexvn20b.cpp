// Binding unit of table QVNBDC.
#include "qvn20agt.h"

QVN_BINDING_DEFINE(bdc)
