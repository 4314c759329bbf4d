#include "orq_exec.h"
