// Binding unit of table QVNORASUM.
#include "qvn22agt.h"

QVN_BINDING_DEFINE(orasum)
