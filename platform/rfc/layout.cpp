/*
 * Keeps a process-wide list of structure layouts and converts rows between their packed and
 * aligned forms. RfcInstallStructure has computeLayout work out offsets and copy runs, then stores
 * the result and returns a handle derived from its index, which findStructure turns back into the
 * layout. unpackRow follows the runs, packRow the single fields. Stored layouts are const and are
 * used without the lock.
 */
#include "layout.h"

#include "wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace qvn::rfc {

namespace {
std::shared_mutex g_mutex;
// Entries are only appended, never removed or reordered, so a handle stays valid for the life of
// the process.
std::vector<std::shared_ptr<const StructLayout>>
    g_structs;  // index = handle - RFC_FIRST_TYPEHANDLE
constexpr size_t kMaxStructures = 100000;

// Offsets, sizes and runs follow from the types and lengths in order, so these need no comparison.
bool sameLayout(const StructLayout& a, const StructLayout& b) {
  if (a.name != b.name || a.fields.size() != b.fields.size()) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].name != b.fields[i].name || a.fields[i].type != b.fields[i].type ||
        a.fields[i].length != b.fields[i].length)
      return false;
  return true;
}
}  // namespace

// Example: CHAR 3, INT 4, CHAR 2 get aligned offsets 0, 4 and 8. packedSize is 9; the aligned end
// 10 is rounded up to 12.
bool computeLayout(const char* name, const RFC_TYPE_ELEMENT* elements, unsigned count,
                   StructLayout& out, std::string& error) {
  out = StructLayout{};
  out.name = name ? name : "";
  if (count && !elements) {
    error = "no field descriptions";
    return false;
  }
  unsigned end = 0;
  bool hasInt = false;
  for (unsigned i = 0; i < count; ++i) {
    const RFC_TYPE_ELEMENT& e = elements[i];
    FieldLayout f;
    f.name = e.name ? e.name : "";
    f.type = e.type;
    f.length = e.length;
    if (e.type == TYPC_INT) {
      if (e.length != 4) {
        error = "field " + f.name + ": INT of length " + std::to_string(e.length);
        return false;
      }
      end = (end + 3) / 4 * 4;
      hasInt = true;
    } else if (e.type != TYPC_CHAR) {
      error = "field " + f.name + ": unsupported type " + std::to_string(e.type);
      return false;
    }
    if (e.length > 0x7fffffffu - end) {
      error = "field " + f.name + ": structure too long";
      return false;
    }
    f.offset = end;
    end += e.length;
    out.packedSize += e.length;
    out.fields.push_back(std::move(f));
  }
  out.alignedSize = hasInt ? (end + 3) / 4 * 4 : end;
  // An INT is little-endian on the wire: on a little-endian host its bytes
  // are copied as they are and it can join a run.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // `packed` is the running offset in the packed row. In the example above, a little-endian host
  // gets two runs: the first CHAR alone, because the INT's aligned offset 4 is not 3, then INT and
  // CHAR joined as 6 bytes from packed 3 to aligned 4.
  unsigned packed = 0;
  bool joinable = false;
  for (const FieldLayout& f : out.fields) {
    const bool plain = f.type != TYPC_INT || kLittle;
    if (joinable && plain && !out.runs.empty()) {
      FieldRun& r = out.runs.back();
      if (r.aligned + r.length == f.offset && r.packed + r.length == packed) {
        r.length += f.length;
        packed += f.length;
        continue;
      }
    }
    out.runs.push_back({packed, f.offset, f.length, !plain});
    // An INT that needs swapping stays alone: it cannot join the run before it, and the next field
    // cannot join it.
    joinable = plain;
    packed += f.length;
  }
  return true;
}

}  // namespace qvn::rfc

using namespace qvn::rfc;

extern "C" RFC_RC RfcInstallStructure(const char* name, RFC_TYPE_ELEMENT* elements,
                                      unsigned entries, RFC_TYPEHANDLE* handle) {
  if (!handle) return RFC_FAILURE;
  auto s = std::make_shared<StructLayout>();
  std::string error;
  if (!computeLayout(name, elements, entries, *s, error)) return RFC_FAILURE;
  // One exclusive lock covers both search and append, so two threads installing the same structure
  // get the same handle. The layout is computed beforehand to keep the lock short.
  std::unique_lock lock(g_mutex);
  for (size_t i = 0; i < g_structs.size(); ++i)
    if (sameLayout(*g_structs[i], *s)) {
      *handle = static_cast<RFC_TYPEHANDLE>(RFC_FIRST_TYPEHANDLE + i);
      return RFC_OK;
    }
  // Checked after the search, so a structure already installed still gets its handle when the list
  // is full.
  if (g_structs.size() >= kMaxStructures) return RFC_FAILURE;
  g_structs.push_back(std::move(s));
  *handle = static_cast<RFC_TYPEHANDLE>(RFC_FIRST_TYPEHANDLE + g_structs.size() - 1);
  return RFC_OK;
}

namespace qvn::rfc {

std::shared_ptr<const StructLayout> findStructure(RFC_TYPEHANDLE handle) {
  // A smaller handle would make the subtraction below yield no usable index.
  if (handle < RFC_FIRST_TYPEHANDLE) return nullptr;
  std::shared_lock lock(g_mutex);
  size_t i = handle - RFC_FIRST_TYPEHANDLE;
  return i < g_structs.size() ? g_structs[i] : nullptr;
}

void unpackRow(const StructLayout& s, const char* packed, size_t plen, char* dest, size_t dlen) {
  if (s.runs.empty() && !s.fields.empty()) {
    // A layout made without computeLayout: field by field.
    std::memset(dest, 0, dlen);
    size_t src = 0;
    for (const auto& f : s.fields) {
      if (src >= plen) break;
      size_t n = std::min<size_t>(f.length, plen - src);
      if (f.offset < dlen) {
        size_t room = std::min(n, dlen - f.offset);
        // An INT cut short by either row is copied as plain bytes instead.
        if (f.type == TYPC_INT && n == 4 && room == 4) {
          int v = qvn::wire::getLE32(packed + src);
          std::memcpy(dest + f.offset, &v, 4);
        } else {
          std::memcpy(dest + f.offset, packed + src, room);
        }
      }
      src += f.length;
    }
    return;
  }
  // Bytes no run reaches (gaps before INTs, the tail, a short packed row)
  // stay zero.
  size_t filled = 0;
  for (const FieldRun& r : s.runs) {
    // Runs ascend in both layouts, so once one starts past either end, no later run can
    // contribute.
    if (r.packed >= plen || r.aligned >= dlen) break;
    size_t n = std::min<size_t>({r.length, plen - r.packed, dlen - r.aligned});
    // With the 9-byte example row and dlen 12, the first run fills bytes 0 to 2, this clears byte
    // 3, the second run fills 4 to 9, and the final memset clears 10 and 11.
    if (r.aligned > filled) std::memset(dest + filled, 0, r.aligned - filled);
    if (r.swapInt && n == 4) {
      int v = qvn::wire::getLE32(packed + r.packed);
      std::memcpy(dest + r.aligned, &v, 4);
    } else {
      std::memcpy(dest + r.aligned, packed + r.packed, n);
    }
    filled = std::max(filled, r.aligned + n);
  }
  if (filled < dlen) std::memset(dest + filled, 0, dlen - filled);
}

void packRow(const StructLayout& s, const char* src, size_t slen, std::string& out) {
  for (const auto& f : s.fields) {
    char buf[4];
    // An INT not wholly inside the source row takes the path below, which copies the bytes present
    // and pads with zeros.
    if (f.type == TYPC_INT && f.offset + 4 <= slen) {
      int v;
      std::memcpy(&v, src + f.offset, 4);
      qvn::wire::putLE32(buf, v);
      out.append(buf, 4);
      continue;
    }
    // Testing the offset first keeps the unsigned subtraction from wrapping when the field starts
    // beyond the row.
    size_t have = f.offset < slen ? std::min<size_t>(f.length, slen - f.offset) : 0;
    if (have) out.append(src + f.offset, have);
    out.append(f.length - have, '\0');
  }
}

}  // namespace qvn::rfc
