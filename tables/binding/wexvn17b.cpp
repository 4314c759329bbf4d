// Binding unit of table QVNOUTPUT.
#include "qvn17agt.h"

QVN_BINDING_DEFINE(output)
