/*
 * Answers queries for table rows by joining stored rows with rows computed from a seed. One map,
 * keyed by the address of the table descriptor, holds a table's stored rows, its generation
 * override and its cached rows, and one mutex guards it; subnodes, seed and base stay as
 * constructed. `current` appends cached rows made by index, while `events` computes the time slots
 * inside the window on each call and caches nothing. Rows are returned as copies, so callers use
 * them without the lock.
 */
#include "row_store.h"

#include <algorithm>

namespace qvn::sapsim {

Generation defaultGeneration(const TableDesc& table) {
  using std::chrono::minutes;
  // A table named in neither list keeps count 0 and interval 0, so it shows stored rows alone
  // until `setGeneration` says otherwise.
  static const std::pair<const char*, int> kCounts[] = {
      {"process", 10}, {"sys", 1},     {"osp", 1},     {"gwystat", 1}, {"gwyconn", 3},
      {"locks", 4},    {"buffer", 15}, {"edifile", 3}, {"users", 6},   {"logngrp", 2},
      {"oradtl", 5},   {"orasum", 1},  {"numdtl", 5},  {"numsumm", 1}, {"archive", 1},
      {"fsystem", 6},  {"joblog", 4},  {"ctslog", 4},  {"ctsobj", 5},  {"ctsstep", 3},
      {"bdclog", 4},   {"usrinfo", 6}, {"sdetail", 2}, {"mtstate", 6}};
  static const std::pair<const char*, int> kEveryMinutes[] = {
      {"jobs", 15},    {"dumps", 45},   {"slog", 5},     {"bdc", 60},    {"cts", 120},
      {"dbalogs", 30}, {"devtrac", 20}, {"idocs", 10},   {"logninf", 5}, {"office", 30},
      {"output", 10},  {"perf", 15},    {"saprout", 15}, {"spool", 10},  {"tranrfc", 10},
      {"trans", 15},   {"updates", 10}};
  std::string_view t = table.shortName;
  Generation g;
  for (auto& [name, n] : kCounts)
    if (t == name) g.count = n;
  for (auto& [name, m] : kEveryMinutes)
    if (t == name) g.every = minutes(m);
  return g;
}

RowStore::RowStore(std::vector<SimSubnode> subnodes, uint64_t seed, SimTime base)
    : subnodes_(std::move(subnodes)), seed_(seed), base_(base) {}

const SimSubnode* RowStore::subnode(std::string_view name) const {
  for (const SimSubnode& s : subnodes_)
    if (s.name == name) return &s;
  return nullptr;
}

Generation RowStore::generation(const TableDesc& table) const {
  std::lock_guard lk(m_);
  auto it = tables_.find(&table);
  if (it != tables_.end() && it->second.gen) return *it->second.gen;
  return defaultGeneration(table);
}

void RowStore::setGeneration(const TableDesc& table, Generation g) {
  std::lock_guard lk(m_);
  // Cached rows are kept: after a lower count `current` returns just the first ones, after a
  // higher one it makes just those still lacking.
  tables_[&table].gen = g;
}

void RowStore::add(const TableDesc& table, StoredRow row) {
  row.bytes.resize(static_cast<size_t>(table.recordSize()), '\0');
  std::lock_guard lk(m_);
  tables_[&table].rows.push_back(std::move(row));
}

void RowStore::clear(const TableDesc& table, std::string_view subnode) {
  std::lock_guard lk(m_);
  // The generation setting and the cached rows sit in the same entry and survive; only stored rows
  // are dropped.
  auto& rows = tables_[&table].rows;
  if (subnode.empty()) {
    rows.clear();
    return;
  }
  std::erase_if(rows, [&](const StoredRow& r) { return r.subnode == subnode; });
}

size_t RowStore::fixtureCount(const TableDesc& table) const {
  std::lock_guard lk(m_);
  auto it = tables_.find(&table);
  return it == tables_.end() ? 0 : it->second.rows.size();
}

std::vector<std::string> RowStore::current(const TableDesc& table, const SimSubnode& sn) const {
  std::vector<std::string> out;
  std::lock_guard lk(m_);
  // This may insert an empty entry although the method is const, so the lock has to cover the
  // lookup as well as the growth of `made`.
  Entry& e = tables_[&table];
  const Generation g = e.gen ? *e.gen : defaultGeneration(table);
  for (const StoredRow& r : e.rows)
    if (r.subnode == sn.name) out.push_back(r.bytes);
  const size_t count = g.count > 0 ? static_cast<size_t>(g.count) : 0;
  if (count == 0) return out;
  // Making a row takes tens of microseconds: each is made once, on the
  // first call that asks for it.
  auto made = e.made.find(sn.name);
  if (made == e.made.end()) made = e.made.emplace(sn.name, std::vector<std::string>{}).first;
  std::vector<std::string>& rows = made->second;
  rows.reserve(count);
  for (size_t i = rows.size(); i < count; ++i) {
    DemoContext ctx;
    ctx.table = &table;
    ctx.subnode = &sn;
    ctx.seed = seed_;
    // Indexes start at 1, and the moment is the fixed `base_` rather than the current time, so it
    // does not matter which call makes a row.
    ctx.index = static_cast<uint64_t>(i) + 1;
    ctx.moment = base_;
    rows.push_back(makeDemoRow(ctx).bytes());
  }
  out.insert(out.end(), rows.begin(), rows.begin() + static_cast<long>(count));
  return out;
}

std::vector<RowStore::Event> RowStore::events(const TableDesc& table, const SimSubnode& sn,
                                              const Window& window, SimTime now,
                                              size_t limit) const {
  std::vector<Event> out;
  // Has to run before the lock below is taken: `generation` locks `m_` itself, and a `std::mutex`
  // must not be locked twice by one thread.
  Generation g = generation(table);
  {
    std::lock_guard lk(m_);
    auto it = tables_.find(&table);
    if (it != tables_.end())
      for (const StoredRow& r : it->second.rows)
        if (r.subnode == sn.name && r.at && window.contains(*r.at)) out.push_back({*r.at, r.bytes});
  }
  if (g.every.count() > 0) {
    using namespace std::chrono;
    // Slots at multiples of `every`, shifted per table and subnode so that
    // not every table has its rows on the same second.
    const auto step = duration_cast<milliseconds>(g.every).count();
    const auto shift = static_cast<long long>(hashText(sn.name, hashText(table.shortName)) %
                                              static_cast<uint64_t>(step));
    auto toMs = [](SimTime t) -> long long {
      return duration_cast<milliseconds>(t.time_since_epoch()).count();
    };
    long long lo = toMs(base_ - hours(24));
    long long hi = toMs(now);  // inclusive: a row of this very moment exists
    if (window.start) lo = std::max(lo, toMs(*window.start));
    if (window.end) hi = std::min(hi, toMs(*window.end) - 1);  // the end is exclusive
    // Plain division rounds towards zero, which is wrong for times before the epoch: -7 / 5 gives
    // -1, floorDiv gives -2.
    auto floorDiv = [](long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // Adding step - 1 rounds up. With step 300000, shift 70000 and lo 1000000 this gives slot 4,
    // at 1270000; slot 3, at 970000, would lie before the window.
    long long kLo = floorDiv(lo - shift + step - 1, step);  // first slot >= lo
    long long kHi = floorDiv(hi - shift, step);             // last slot <= hi
    size_t made = 0;
    // Goes from the newest slot backwards so that the limit drops the oldest. The slot number is
    // the row's index, so overlapping windows get the same row for the same slot.
    for (long long k = kHi; k >= kLo && made < limit; --k, ++made) {
      DemoContext ctx;
      ctx.table = &table;
      ctx.subnode = &sn;
      ctx.seed = seed_;
      ctx.index = static_cast<uint64_t>(k);
      ctx.moment = SimTime(milliseconds(k * step + shift));
      out.push_back({ctx.moment, makeDemoRow(ctx).bytes()});
    }
  }
  // The slots were added newest first and must be turned round. Being stable, the sort leaves a
  // stored row ahead of a generated one of the same moment.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  // Stored and generated rows together can exceed the limit even though the loop above kept to it;
  // the oldest go.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<long>(limit));
  return out;
}

}  // namespace qvn::sapsim
