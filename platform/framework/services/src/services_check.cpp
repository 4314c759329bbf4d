// Compiles every public header of the services on its own.
#include "osk_time.h"
#include "osv1.h"
#include "plosk_log.h"
#include "trc1.h"
#include "tunms.h"
#include "zep.h"
