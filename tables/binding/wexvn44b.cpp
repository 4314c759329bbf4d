// Binding unit of table QVNARCHIVE.
#include "qvn44agt.h"

QVN_BINDING_DEFINE(archive)
