// Binding unit of table QVNPROCESS.
#include "qvn28agt.h"

QVN_BINDING_DEFINE(process)
