// Binding unit of table QVNALERTS.
#include "qvn02agt.h"

QVN_BINDING_DEFINE(alerts)
