// Binding unit of table QVNOFFICE.
#include "qvn45agt.h"

QVN_BINDING_DEFINE(office)
