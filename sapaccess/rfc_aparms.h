// Building the parameter and table arrays of an RFC call.
#pragma once

#include "saprfc.h"

// Fills one parameter entry (type TYPC_INT when the name begins with
// "ORQ_NUMBER" or "ORQ_TIMEZONE", else TYPC_CHAR) and zeroes the next entry,
// which ends the array: `entry` must point into an array with room for one
// more entry.
void rfc_param(RFC_PARAMETER* entry, const char* name, void* value, unsigned length);

// Fills one table entry, creates its internal table (ItCreate) and gives the
// next entry no name, which ends the array.
void rfc_table(RFC_TABLE* entry, const char* name, unsigned rowLength, RFC_TYPEHANDLE type);

// Frees and deletes the internal table of `entry` (when there is one) and
// leaves the entry without a table.
void rfc_table_drop(RFC_TABLE* entry);

// Closes *handle (an exception the library raises while closing is ignored)
// and sets it to 0.
void rfc_close_handle(RFC_HANDLE* handle);
