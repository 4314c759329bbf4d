// Binding unit of table QVNSYS.
#include "qvn03agt.h"

QVN_BINDING_DEFINE(sys)
