#include "qvnlogmsg.h"
