// Binding unit of table QVNORADTL.
#include "qvn23agt.h"

QVN_BINDING_DEFINE(oradtl)
