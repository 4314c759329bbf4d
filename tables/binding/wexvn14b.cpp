// Binding unit of table QVNSLOG.
#include "qvn14agt.h"

QVN_BINDING_DEFINE(slog)
