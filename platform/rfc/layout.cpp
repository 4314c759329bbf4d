#include "saprfc.h"
