// Building the parameter and table arrays of an RFC call.
#pragma once

#include "saprfc.h"

// Fills one parameter entry (type TYPC_INT when the name begins with
// "ORQ_NUMBER" or "ORQ_TIMEZONE", else TYPC_CHAR) and zeroes the next entry,
// which ends the array: `entry` must point into an array with room for one
// more entry.
void rfc_param(RFC_PARAMETER* entry, const char* name, void* value, unsigned length);

// The exporting parameters of the action calls: one entry (see rfc_param) per argument
// that is given and not empty, named by `names` (same order), then the entry
// that ends the array. `out` has room for count + 1 entries. Returns how many
// were filled.
int rfc_given_params(RFC_PARAMETER* out, const char* const* names, const char* const* args,
                     int count);

// Fills one table entry, creates its internal table (ItCreate) and gives the
// next entry no name, which ends the array.
void rfc_table(RFC_TABLE* entry, const char* name, unsigned rowLength, RFC_TYPEHANDLE type);

// Frees and deletes the internal table of `entry` (when there is one) and
// leaves the entry without a table.
void rfc_table_drop(RFC_TABLE* entry);

// Closes *handle (an exception the library raises while closing is ignored)
// and sets it to 0.
void rfc_close_handle(RFC_HANDLE* handle);
