// Binding unit of table QVNSPOOL.
#include "qvn16agt.h"

QVN_BINDING_DEFINE(spool)
