// Binding unit of table QVNDUMPS.
#include "qvn29agt.h"

QVN_BINDING_DEFINE(dumps)
