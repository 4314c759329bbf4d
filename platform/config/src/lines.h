// Line splitting and trimming shared by the stream parser and the key=value
// reader.
#pragma once

#include <vector>

#include "jfo_config.h"

namespace JFO::detail {

// The lines of `text`, split at "\n", each without its end and without one
// "\r" before it; a last line without "\n" counts, an empty text has none.
std::vector<String> splitLines(const String& text);

// `s` without the blanks and tabs at either end.
String trimBlanks(const String& s);

}  // namespace JFO::detail
