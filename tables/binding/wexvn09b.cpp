// Binding unit of table QVNJOBLOG.
#include "qvn09agt.h"

QVN_BINDING_DEFINE(joblog)
