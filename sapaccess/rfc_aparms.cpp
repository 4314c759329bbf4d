#include "rfc_aparms.h"
