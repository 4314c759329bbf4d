// Binding unit of table QVNCTSSTEP.
#include "qvn12agt.h"

QVN_BINDING_DEFINE(ctsstep)
