#include "qvnerrmsg.h"
