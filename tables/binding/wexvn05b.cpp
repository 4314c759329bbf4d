// Binding unit of table QVNOSP.
#include "qvn05agt.h"

QVN_BINDING_DEFINE(osp)
