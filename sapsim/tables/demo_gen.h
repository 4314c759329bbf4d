// Demo rows made up from the table descriptions.
//
// Hand-writing plausible rows for 45 tables of up to 94 columns would be
// tedious, so rows are made from the column names and types: a column called
// "client" gets a client, "userid" a user, a 16-character "...time" column a
// time stamp near the row's moment, "...pct" a percentage, and so on. The
// values come from a generator seeded by (seed, table, subnode, row index),
// so the same simulator serves the same rows every time it is asked.
#pragma once

#include "record_buf.h"
#include "sim_time.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvn::sapsim {

struct SystemConfig;

// What the simulator knows of one subnode (one "/VANTOR/ORQ_HOSTS" row).
struct SimSubnode {
  std::string name;  // "DEV-devapp1_00"
  std::string sid;   // first three characters: "DEV"
  std::string kind;  // "system", "instance" or "group"
  std::string
      instance;  // SAP instance name, "devapp1_DEV_00"; the system's central instance for others
  std::string host;     // host of the instance, "devapp1"
  std::string sysnr;    // "00"
  std::string product;  // product code of the host row
};

// The subnodes of the host rows of `cfg`, in their order.
std::vector<SimSubnode> subnodesOf(const SystemConfig& cfg);

// Small deterministic generator (splitmix64).
class DemoRng {
 public:
  explicit DemoRng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  int range(int lo, int hi);  // inclusive
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[static_cast<size_t>(range(0, static_cast<int>(N) - 1))];
  }

 private:
  uint64_t s_;
};

uint64_t hashText(std::string_view text, uint64_t h = 1469598103934665603ull);

struct DemoContext {
  const TableDesc* table = nullptr;
  const SimSubnode* subnode = nullptr;
  uint64_t seed = 1;
  uint64_t index = 0;                  // row index or time slot: part of the seed
  SimTime moment{};                    // the row's moment: time columns lie at or shortly before it
  std::string periodStart, periodEnd;  // texts for periodst/periodend
};

// Fills every column of a new record of ctx.table. `originnode` is the
// subnode name, `sysid` its SAP system id, `rowno` 1 (the caller numbers).
RecordBuf makeDemoRow(const DemoContext& ctx);

// The name of the column that holds the moment of an event row of a
// period-window table ("crttime" for dumps, "started" for jobs), or "" when
// the record has none (the moment then lives beside the row only).
std::string eventTimeColumn(const TableDesc& table);

// The character column whose UTF-8 companion `column` is ("program" for
// "uprogram", "department" for "udepartmen"), or "" when it is none.
std::string companionBase(const RecordDesc& record, std::string_view column);

// After a fixture set some columns: the UTF-8 companion "u<name>" of every
// set column "<name>" that was not set itself takes the same text.
void fillCompanions(RecordBuf& row, const std::vector<std::string>& setColumns);

}  // namespace qvn::sapsim
