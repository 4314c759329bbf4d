#include "qvntimefunc.h"
