// Binding unit of table QVNLOGNGRP.
#include "qvn40agt.h"

QVN_BINDING_DEFINE(logngrp)
