#include "orq_ntfy.h"
