// Binding unit of table QVNMTSTATE.
#include "qvn46agt.h"

QVN_BINDING_DEFINE(mtstate)
