/*
 * Holds the two fixed parameter tables and exposes them as spans, from which a utility builds its
 * UtilityFields before it reads the command line. ApplyExecuteDefaults fills gaps in fields
 * already read, so it must run after the command line is read and before the fields go to
 * orq_execute.
 */
#include "qvnr3parms.h"

#include <cstring>

namespace {

constexpr UtilityParameter kExecute[] = {
    {'J', "ORQ_JOB", 60, true},          {'A', "ORQ_ABAP", 40, true},
    {'T', "ORQ_TRANSACTION", 20, true},  {'M', "ORQ_DIALOG", 30, true},
    {'F', "ORQ_FUNCTION", 30, true},     {'V', "ORQ_VARIANT", 300, false},
    {'D', "ORQ_DESTINATION", 32, false}, {'W', "ORQ_WAIT", 1, false},
    {'E', "ORQ_EXPORT", 300, false},     {'I', "ORQ_IMPORT", 300, false},
    {'C', "ORQ_CHANGE", 300, false},     {'Z', "ORQ_TABLE", 300, false},
    {'R', "ORQ_REPORT", 128, false},     {'S', "ORQ_SAPGUI", 1, false}};

constexpr UtilityParameter kNotify[] = {
    {'R', "ORQ_RECIPIENT", 12, false},  {'U', "ORQ_USERTYPE", 1, false},
    {'M', "ORQ_MESSAGE", 255, false},   {'E', "ORQ_EXPRESS", 1, false},
    {'N', "ORQ_NAME", 12, false},       {'T', "ORQ_TITLE", 50, false},
    {'S', "ORQ_SENSITIVITY", 1, false}, {'P', "ORQ_PRIORITY", 1, false},
    {'C', "ORQ_CHANGEABLE", 1, false},  {'A', "ORQ_ACTION", 1, false},
    {'O', "ORQ_OBJECT", 30, false}};

}  // namespace

const std::span<const UtilityParameter> kExecuteParameters(kExecute);
const std::span<const UtilityParameter> kNotifyParameters(kNotify);

void ApplyExecuteDefaults(UtilityFields& f) {
  // A filled T field keeps W and R exactly as given, even when it is the single action.
  if (f.actions != 1 || f.field('T')[0] != '\0') return;
  if (f.field('W')[0] == '\0') std::strcpy(f.field('W'), "Y");
  // W is tested after its own default: J(X) alone ends with W "Y" and R "STDOUT", while J(X) W(N)
  // leaves R empty.
  if (f.field('R')[0] == '\0' && std::strcmp(f.field('W'), "Y") == 0)
    std::strcpy(f.field('R'), "STDOUT");
}
