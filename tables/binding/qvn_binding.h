// The binding of one table to the agent framework, written once for all 45
// tables and instantiated per table from its record description.
//
// Per table <t> (short name) the family is:
//   qvn_qvn<t>_manager        the table's one TableManager (CreatePlosk, push)
//   qvn_qvn<t>_base           the request class: AddData, ColumnIsException,
//                             PrintSelf, NumColumns, GetColumnInfo
//   qvn_qvn<t>_agent          the collection class (tables/collect/qvnNNagt.h)
//   qvn_qvn<t>_init()         registration, called once by the table loader
//   qvn_qvn<t>_application, qvn_qvn<t>_table, qvn_qvn<t>_ident,
//   qvn_qvn<t>_static_manager the per-table globals
//
// All 45 families are declared by qvn_bindings.h; each binding unit
// wexvnNNb.cpp defines one with QVN_BINDING_DEFINE(t) after including the
// table's agent header qvnNNagt.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "plosk.h"
#include "qvn_records.h"
#include "qvn_tables.h"
#include "trc1.h"

namespace qvn::binding {

// --- compile-time texts ---------------------------------------------------

constexpr std::size_t textLength(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A NUL-terminated text of at most N-1 characters built at compile time.
template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  constexpr const char* c_str() const { return chars.data(); }
};

template <std::size_t N>
constexpr FixedText<N> joinTexts(std::initializer_list<const char*> parts) {
  FixedText<N> out{};
  std::size_t at = 0;
  for (const char* p : parts)
    for (std::size_t i = 0; p[i] && at + 1 < N; ++i) out.chars[at++] = p[i];
  out.chars[at] = '\0';
  return out;
}

// The names every table derives from its short name and unit number.
template <class Rec>
struct Names {
  using Traits = RecordTraits<Rec>;
  static constexpr auto baseClass = joinTexts<48>({"qvn_qvn", Traits::shortName, "_base"});
  static constexpr auto agentClass = joinTexts<48>({"qvn_qvn", Traits::shortName, "_agent"});
  static constexpr auto bindingUnit = joinTexts<16>({"wexvn", Traits::unit, "b"});
  static constexpr auto collectUnit = joinTexts<16>({"qvn", Traits::unit, "agt"});
  static constexpr auto ident = joinTexts<96>(
      {"@(#) OSK: QVN.", Traits::tableName, ", version: 0942 on ", __DATE__, " ", __TIME__});
};

// The trace block of a table's binding unit (wexvnNNb).
template <class Rec>
inline TRC1_BLOCK bindingTrace{Names<Rec>::bindingUnit.c_str()};

// --- column helpers, shared by all tables -----------------------------------

// GetColumnInfo: 0 with the description, or 0x21060007 for an index outside
// 0..N-1 (the description is left as it was).
unsigned describeColumn(const TableDesc& table, ColumnInfo* info, int index);

// ColumnIsException: finds the column whose name in upper case equals
// `column` exactly and runs the framework's test on it; 0 for any other name.
unsigned columnIsException(plosk& request, const TableDesc& table, char* row, const char* column,
                           _IntfOper op, char* value);

// PrintSelf: the dump of the request and its rows (trace flag 0x10).
void printRequest(plosk& request, const TableDesc& table, const char* className, TRC1_BLOCK* trc);

// AddData: hands n records of recordSize bytes to the framework.
unsigned addRows(plosk& request, TRC1_BLOCK* trc, char* rows, int n, int recordSize);
// AddData of one record written at the request's RowSlot: the same test and
// trace, and the record is taken where it is (KeepRow) instead of copied.
unsigned keepRow(plosk& request, TRC1_BLOCK* trc, char* slot);

// AddDataToEvent: pushes n records to every open request of the manager.
// `add` hands the rows to one request (its AddData).
unsigned pushToRequests(TableManager& manager, char* rows, int n,
                        unsigned (*add)(plosk& request, char* rows, int n));

// The line that TakeSampleConstructor traces (flag 0x01) for a request's
// history type: 1 history kept on this machine, 2 at the MXS, else none.
const char* HistoryModeLine(int historyType);

// Registration: creates the manager with `make`, stores it in `slot` and
// registers it; 0x21060002 when it could not be created.
template <class Manager>
unsigned registerTable(Manager*& slot, const char* application, const char* table,
                       TRC1_BLOCK* trc) {
  unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  Manager* manager = nullptr;
  try {
    manager = new (std::nothrow) Manager(application, table);
  } catch (...) {
    manager = nullptr;
  }
  unsigned rc;
  if (manager == nullptr) {
    rc = QVN_STATUS_NO_MANAGER;
  } else {
    slot = manager;
    rc = static_cast<unsigned>(TableManager::RegisterWithManager(manager));
  }
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT_RESULT, static_cast<long>(rc));
  return rc;
}

// --- the request class ------------------------------------------------------

template <class Rec>
class TableBase : public plosk {
 public:
  using Record = Rec;
  using Traits = RecordTraits<Rec>;
  static constexpr int kColumns = Traits::columnCount;
  static constexpr int kRecordSize = Traits::recordSize;

  TableBase(RequestDetail* detail, ContextInfo* context, TableManager* manager)
      : plosk(detail, context, manager) {
    TRC1_BLOCK* trc = &bindingTrace<Rec>;
    unsigned flags = TRC1_Flags(trc);
    if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
    rowSize = kRecordSize;
    allocSize = Traits::growthStep;
    if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT);
  }
  ~TableBase() override = default;

  static const TableDesc& Desc() { return Traits::desc(); }

  void PrintSelf() override {
    printRequest(*this, Desc(), Names<Rec>::baseClass.c_str(), &bindingTrace<Rec>);
  }
  unsigned NumColumns() override { return static_cast<unsigned>(kColumns); }
  unsigned GetColumnInfo(ColumnInfo* info, int index) override {
    return describeColumn(Desc(), info, index);
  }
  unsigned ColumnIsException(char* row, char* column, _IntfOper op, char* value) override {
    return columnIsException(*this, Desc(), row, column, op, value);
  }

  // Hands n consecutive records to the framework: each goes through the
  // exception test and, when it passes, InsertRow; the first non-zero
  // InsertRow result ends the loop and is returned.
  virtual unsigned AddData(Rec* rows, int n) {
    return addRows(*this, &bindingTrace<Rec>, reinterpret_cast<char*>(rows), n, kRecordSize);
  }
  // AddData of the one record written at RowSlot().
  unsigned AddDataInPlace(char* slot) { return keepRow(*this, &bindingTrace<Rec>, slot); }
};

// --- the manager ------------------------------------------------------------

template <class Rec>
class ManagerBase : public TableManager {
 public:
  ManagerBase(const char* application, const char* table) : TableManager(application, table) {}
  ~ManagerBase() override = default;

  // The push itself: every open request of the table takes the rows and
  // dispatches them. Returns the last non-zero Dispatch result.
  unsigned AddDataToEvent(Rec* rows, int n) {
    return pushToRequests(
        *this, reinterpret_cast<char*>(rows), n, [](plosk& request, char* r, int count) {
          return static_cast<TableBase<Rec>&>(request).AddData(reinterpret_cast<Rec*>(r), count);
        });
  }

 protected:
  // Makes one request object of agent class Agent; null when it cannot be
  // allocated (or its construction fails).
  template <class Agent>
  plosk* MakeRequest(RequestDetail* detail, ContextInfo* context) {
    Agent* agent = nullptr;
    try {
      agent = new (std::nothrow) Agent(detail, context, this);
      if (agent) agent->TakeSampleConstructor();
    } catch (...) {
      delete agent;
      agent = nullptr;
    }
    return agent;
  }
};

// EventArrived: the manager's push when the table is registered, else 0.
template <class Manager, class Rec>
unsigned eventArrived(Manager* manager, Rec* rows, int n) {
  TRC1_BLOCK* trc = &bindingTrace<Rec>;
  unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  unsigned rc = manager ? manager->AddDataToEvent(rows, n) : 0u;
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT_RESULT, static_cast<long>(rc));
  return rc;
}

}  // namespace qvn::binding

// Declares the binding family of table <t>.
#define QVN_BINDING_DECLARE(t)                                                         \
  class qvn_qvn##t##_agent;                                                            \
  class qvn_qvn##t##_base : public qvn::binding::TableBase<qvn_qvn##t##_data_t> {      \
   public:                                                                             \
    using TableBase::TableBase;                                                        \
  };                                                                                   \
  class qvn_qvn##t##_manager : public qvn::binding::ManagerBase<qvn_qvn##t##_data_t> { \
   public:                                                                             \
    qvn_qvn##t##_manager(const char* application, const char* table);                  \
    ~qvn_qvn##t##_manager() override = default;                                        \
    plosk* CreatePlosk(RequestDetail* detail, ContextInfo* context) override;          \
    static unsigned EventArrived(qvn_qvn##t##_data_t* rows, int n);                    \
  };                                                                                   \
  extern const char* qvn_qvn##t##_application;                                         \
  extern const char* qvn_qvn##t##_table;                                               \
  extern const char* qvn_qvn##t##_ident;                                               \
  extern qvn_qvn##t##_manager* qvn_qvn##t##_static_manager;

// Defines the binding family of table <t>; qvn_qvn<t>_agent must be complete.
#define QVN_BINDING_DEFINE(t)                                                                 \
  const char* qvn_qvn##t##_application = "QVN";                                               \
  const char* qvn_qvn##t##_table = qvn::RecordTraits<qvn_qvn##t##_data_t>::tableName;         \
  const char* qvn_qvn##t##_ident = qvn::binding::Names<qvn_qvn##t##_data_t>::ident.c_str();   \
  qvn_qvn##t##_manager* qvn_qvn##t##_static_manager = nullptr;                                \
  qvn_qvn##t##_manager::qvn_qvn##t##_manager(const char* application, const char* table)      \
      : ManagerBase(application, table) {}                                                    \
  plosk* qvn_qvn##t##_manager::CreatePlosk(RequestDetail* detail, ContextInfo* context) {     \
    return MakeRequest<qvn_qvn##t##_agent>(detail, context);                                  \
  }                                                                                           \
  unsigned qvn_qvn##t##_manager::EventArrived(qvn_qvn##t##_data_t* rows, int n) {             \
    return qvn::binding::eventArrived(qvn_qvn##t##_static_manager, rows, n);                  \
  }                                                                                           \
  unsigned qvn_qvn##t##_init() {                                                              \
    return qvn::binding::registerTable(qvn_qvn##t##_static_manager, qvn_qvn##t##_application, \
                                       qvn_qvn##t##_table,                                    \
                                       &qvn::binding::bindingTrace<qvn_qvn##t##_data_t>);     \
  }
