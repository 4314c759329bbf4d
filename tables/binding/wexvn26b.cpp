// Binding unit of table QVNUSERS.
#include "qvn26agt.h"

QVN_BINDING_DEFINE(users)
