// Binding unit of table QVNFSYSTEM.
#include "qvn18agt.h"

QVN_BINDING_DEFINE(fsystem)
