/*
 * Fills the parameter and table arrays of a remote call, each ended by a zeroed entry. Names and
 * values are stored as pointers, not copied, so they must outlive the call. Internal tables made
 * here belong to their entry until rfc_table_drop releases them.
 */
#include "rfc_aparms.h"

#include <cstring>

void rfc_param(RFC_PARAMETER* entry, const char* name, void* value, unsigned length) {
  entry->name = name;
  entry->nlen = name ? static_cast<unsigned>(std::strlen(name)) : 0;
  bool isInt = name && (std::strncmp(name, "ORQ_NUMBER", 10) == 0 ||
                        std::strncmp(name, "ORQ_TIMEZONE", 12) == 0);
  entry->type = isInt ? TYPC_INT : TYPC_CHAR;
  entry->leng = length;
  entry->addr = value;
  // Clears the following entry, so an array must be filled in ascending order.
  std::memset(entry + 1, 0, sizeof *entry);
}

int rfc_given_params(RFC_PARAMETER* out, const char* const* names, const char* const* args,
                     int count) {
  // Ends the array even when no argument is given.
  std::memset(out, 0, sizeof *out);
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (args[i] && args[i][0])
      rfc_param(&out[n++], names[i], const_cast<char*>(args[i]),
                static_cast<unsigned>(std::strlen(args[i])));
  return n;
}

void rfc_table(RFC_TABLE* entry, const char* name, unsigned rowLength, RFC_TYPEHANDLE type) {
  entry->name = name;
  entry->nlen = name ? static_cast<unsigned>(std::strlen(name)) : 0;
  entry->type = type;
  entry->leng = rowLength;
  entry->ithandle = ItCreate(name, rowLength, 0, 0);
  entry->itmode = RFC_ITMODE_BYREFERENCE;
  entry->newitab = 0;
  std::memset(entry + 1, 0, sizeof *entry);
}

void rfc_table_drop(RFC_TABLE* entry) {
  if (entry->ithandle) {
    ItFree(entry->ithandle);
    ItDelete(entry->ithandle);
    // Makes a second drop of the same entry harmless.
    entry->ithandle = nullptr;
  }
}

void rfc_close_handle(RFC_HANDLE* handle) {
  try {
    RfcClose(*handle);
  } catch (const RfcLibraryException&) {
  }
  *handle = 0;
}
