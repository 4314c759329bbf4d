// Binding unit of table QVNCTS.
#include "qvn10agt.h"

QVN_BINDING_DEFINE(cts)
