// Binding unit of table QVNR3ACTN.
#include "qvn24agt.h"

QVN_BINDING_DEFINE(r3actn)
