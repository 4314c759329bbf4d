// Binding unit of table QVNBUFFER.
#include "qvn19agt.h"

QVN_BINDING_DEFINE(buffer)
