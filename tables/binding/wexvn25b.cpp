// Binding unit of table QVNPERIOD.
#include "qvn25agt.h"

QVN_BINDING_DEFINE(period)
