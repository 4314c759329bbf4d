// Binding unit of table QVNUPDATES.
#include "qvn31agt.h"

QVN_BINDING_DEFINE(updates)
