// Binding unit of table QVNCTSOBJ.
#include "qvn11agt.h"

QVN_BINDING_DEFINE(ctsobj)
