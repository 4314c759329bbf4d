// The SAP access library: the one RFC connection of a process, the row cursor
// orq_data with its metadata and ABAP version check, the sample-data file,
// the action calls of the utilities, and operator-message and error logging.
#pragma once

#include "agent_messages.h"
#include "orq_data.h"
#include "orq_exec.h"
#include "orq_file.h"
#include "orq_ntfy.h"
#include "qvnerrmsg.h"
#include "qvnlogmsg.h"
#include "qvnscramble.h"
#include "qvntimefunc.h"
#include "rfc_aparms.h"
#include "rfc_open.h"
