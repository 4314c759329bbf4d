#include "orq_file.h"
