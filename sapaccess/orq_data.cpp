#include "orq_data.h"
