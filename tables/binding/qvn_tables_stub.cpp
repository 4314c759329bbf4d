// Placeholder registrations until the bindings are in place.
#include "qvn_tables.h"

#define QVN_STUB_TABLE_INIT(t) unsigned qvn_qvn##t##_init() { return 0; }
QVN_FOR_EACH_TABLE(QVN_STUB_TABLE_INIT)
