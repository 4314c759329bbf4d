// Binding unit of table QVNEDIFILE.
#include "qvn42agt.h"

QVN_BINDING_DEFINE(edifile)
