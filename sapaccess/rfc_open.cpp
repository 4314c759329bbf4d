#include "rfc_open.h"
