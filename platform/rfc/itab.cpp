#include "itab.h"

#include <cstring>

namespace qvn::rfc {
char* appendRow(ITAB_H t) {
  auto row = std::make_unique<char[]>(t->leng ? t->leng : 1);
  std::memset(row.get(), 0, t->leng ? t->leng : 1);
  t->rows.push_back(std::move(row));
  return t->rows.back().get();
}
}  // namespace qvn::rfc

extern "C" {

ITAB_H ItCreate(const char* name, unsigned leng, unsigned, unsigned) {
  auto* t = new (std::nothrow) qvn_itab;
  if (!t) return nullptr;
  t->name = name ? name : "";
  t->leng = leng;
  return t;
}

unsigned ItFill(ITAB_H t) { return t ? static_cast<unsigned>(t->rows.size()) : 0; }

unsigned ItLeng(ITAB_H t) { return t ? t->leng : 0; }

int ItCpyLine(ITAB_H t, unsigned line, void* dest) {
  if (!t || !dest || line == 0 || line > t->rows.size()) return -1;
  if (t->throwAtRow && line == t->throwAtRow)
    throw RfcLibraryException("internal table " + t->name + ": copy of row " + std::to_string(line) + " failed");
  if (t->leng) std::memcpy(dest, t->rows[line - 1].get(), t->leng);
  return 0;
}

void* ItAppLine(ITAB_H t) {
  if (!t) return nullptr;
  try {
    return qvn::rfc::appendRow(t);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* ItInsLine(ITAB_H t, unsigned line) {
  if (!t || line == 0 || line > t->rows.size() + 1) return nullptr;
  try {
    auto row = std::make_unique<char[]>(t->leng ? t->leng : 1);
    std::memset(row.get(), 0, t->leng ? t->leng : 1);
    char* p = row.get();
    t->rows.insert(t->rows.begin() + (line - 1), std::move(row));
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* ItGetLine(ITAB_H t, unsigned line) {
  if (!t || line == 0 || line > t->rows.size()) return nullptr;
  return t->rows[line - 1].get();
}

int ItPutLine(ITAB_H t, unsigned line, const void* src) {
  if (!t || !src || line == 0 || line > t->rows.size()) return -1;
  if (t->leng) std::memcpy(t->rows[line - 1].get(), src, t->leng);
  return 0;
}

int ItFree(ITAB_H t) {
  if (!t) return -1;
  t->rows.clear();
  t->throwAtRow = 0;
  return 0;
}

int ItDelete(ITAB_H t) {
  if (!t) return -1;
  delete t;
  return 0;
}

}  // extern "C"
