// Binding unit of table QVNIDOCS.
#include "qvn41agt.h"

QVN_BINDING_DEFINE(idocs)
