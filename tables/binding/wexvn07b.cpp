// Binding unit of table QVNTRANS.
#include "qvn07agt.h"

QVN_BINDING_DEFINE(trans)
