// Binding unit of table QVNLOCKS.
#include "qvn30agt.h"

QVN_BINDING_DEFINE(locks)
