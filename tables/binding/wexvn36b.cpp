// Binding unit of table QVNDEVTRAC.
#include "qvn36agt.h"

QVN_BINDING_DEFINE(devtrac)
