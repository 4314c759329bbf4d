// Binding unit of table QVNMAP.
#include "qvn04agt.h"

QVN_BINDING_DEFINE(map)
