// The rows the simulated function modules answer from, per table and subnode.
//
// Two kinds of rows:
//   - fixture rows, added from the fixture files or at run time: a record, the
//     subnode it belongs to and, for event tables, the moment it happened;
//   - generated rows (demo_gen.h), made on demand:
//       current-state tables: `count` rows per subnode, made once and kept;
//       period-window tables: one row per subnode every `every`, from a day
//       before the store was made up to now, so that any window the agent
//       asks for while the simulator runs holds rows.
// Thread-safe: function handlers read while control commands write.
#pragma once

#include "demo_gen.h"
#include "record_buf.h"
#include "sim_time.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::sapsim {

struct StoredRow {
  std::string subnode;
  std::optional<SimTime> at;  // event tables: when it happened
  std::string bytes;          // the record in the agent's layout
};

struct Generation {
  int count = 0;                  // rows per subnode (tables without a window)
  std::chrono::seconds every{0};  // one row per subnode per interval (period tables); 0 = none
};

// The default generation of a table.
Generation defaultGeneration(const TableDesc& table);

class RowStore {
 public:
  RowStore(std::vector<SimSubnode> subnodes, uint64_t seed, SimTime base);

  const std::vector<SimSubnode>& subnodes() const { return subnodes_; }
  const SimSubnode* subnode(std::string_view name) const;
  SimTime base() const { return base_; }
  uint64_t seed() const { return seed_; }

  Generation generation(const TableDesc& table) const;
  void setGeneration(const TableDesc& table, Generation g);

  void add(const TableDesc& table, StoredRow row);
  // Drops the fixture rows of a table (of one subnode, when given).
  void clear(const TableDesc& table, std::string_view subnode = {});
  size_t fixtureCount(const TableDesc& table) const;

  // Rows of a table without a window: its fixture rows for the subnode, then
  // the generated ones.
  std::vector<std::string> current(const TableDesc& table, const SimSubnode& sn) const;

  // Event rows of the subnode inside the window, oldest first; at most
  // `limit`, the latest ones. Generated rows lie between base() - 1 day and
  // `now`.
  struct Event {
    SimTime at;
    std::string bytes;
  };
  std::vector<Event> events(const TableDesc& table, const SimSubnode& sn, const Window& window,
                            SimTime now, size_t limit) const;

 private:
  struct Entry {
    std::vector<StoredRow> rows;
    std::optional<Generation> gen;
    // Generated rows of tables without a window, by subnode, made once: a
    // row depends only on the seed, the table, the subnode and its index.
    std::map<std::string, std::vector<std::string>, std::less<>> made;
  };
  std::vector<SimSubnode> subnodes_;
  uint64_t seed_;
  SimTime base_;
  mutable std::mutex m_;
  mutable std::map<const TableDesc*, Entry> tables_;  // `made` grows on reads
};

}  // namespace qvn::sapsim
