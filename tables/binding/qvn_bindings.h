// The binding families of all 45 tables (see qvn_binding.h): for each short
// name <t> the classes qvn_qvn<t>_base and qvn_qvn<t>_manager, the forward
// declaration of qvn_qvn<t>_agent and the per-table globals.
#pragma once

#include "qvn_binding.h"
#include "qvn_tables.h"

QVN_FOR_EACH_TABLE(QVN_BINDING_DECLARE)
