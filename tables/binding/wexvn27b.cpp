// Binding unit of table QVNUSRINFO.
#include "qvn27agt.h"

QVN_BINDING_DEFINE(usrinfo)
