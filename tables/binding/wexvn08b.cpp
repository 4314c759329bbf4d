// Binding unit of table QVNJOBS.
#include "qvn08agt.h"

QVN_BINDING_DEFINE(jobs)
