// Layout of installed structures (RfcInstallStructure) and the conversion
// between the packed rows on the wire and the aligned rows of the caller.
//
// Aligned layout: fields in order; a CHAR field follows the previous field
// directly, an INT field starts on the next 4-byte boundary. The aligned size
// is the end of the last field, rounded up to a multiple of 4 when the
// structure holds an INT. The packed layout puts the fields back to back; its
// size is the sum of the field widths (what the SAP side calls the structure
// length).
#pragma once

#include "saprfc.h"

#include <memory>
#include <string>
#include <vector>

namespace qvn::rfc {

struct FieldLayout {
  std::string name;
  RFC_TYPEHANDLE type = TYPC_CHAR;
  unsigned length = 0;
  unsigned offset = 0;  // in the aligned row
};

// Fields that lie back to back in both layouts, converted with one copy.
struct FieldRun {
  unsigned packed = 0;   // offset in the packed row
  unsigned aligned = 0;  // offset in the aligned row
  unsigned length = 0;
  bool swapInt = false;  // one INT whose bytes the host orders otherwise
};

struct StructLayout {
  std::string name;
  std::vector<FieldLayout> fields;
  unsigned packedSize = 0;
  unsigned alignedSize = 0;
  // The fields merged into runs (computeLayout fills them): a row is
  // converted with a copy per run rather than per field.
  std::vector<FieldRun> runs;
};

// Computes the layout; false with `error` for a field of another type or an
// INT field whose length is not 4.
bool computeLayout(const char* name, const RFC_TYPE_ELEMENT* elements, unsigned count,
                   StructLayout& out, std::string& error);

// The structure installed under a handle; nullptr when none.
std::shared_ptr<const StructLayout> findStructure(RFC_TYPEHANDLE handle);

// Packed row (plen bytes) -> aligned row of dlen bytes. The destination is
// zero-filled first; each field is copied to its offset as far as both the
// packed bytes and dlen reach. INT fields are little-endian on the wire.
void unpackRow(const StructLayout& s, const char* packed, size_t plen, char* dest, size_t dlen);
// Aligned row (slen bytes) -> packed row appended to out (s.packedSize bytes).
void packRow(const StructLayout& s, const char* src, size_t slen, std::string& out);

}  // namespace qvn::rfc
