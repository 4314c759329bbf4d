// The parameters of qvnr3exe and qvnr3nfy: key letter, SAP parameter name,
// width, and whether an item counts as an action; and qvnr3exe's defaults.
#pragma once

#include <span>

#include "qvnr3cmd.h"

// qvnr3exe, in the order orq_execute takes them: J A T M F V D W E I C Z R S.
extern const std::span<const UtilityParameter> kExecuteParameters;
// qvnr3nfy, in the order orq_notify takes them: R U M E N T S P C A O.
extern const std::span<const UtilityParameter> kNotifyParameters;

// qvnr3exe's defaults: with exactly one action item and an empty T field, an
// empty W becomes "Y", and then an empty R becomes "STDOUT" when W is "Y".
void ApplyExecuteDefaults(UtilityFields& fields);
