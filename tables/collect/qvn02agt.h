// Collection unit of table QVNALERTS: the alert cache and its collector.
//
// The table does not call SAP when a sample is taken. The first QVNALERTS
// request of the process fills the cache from "/VANTOR/ORQ_ALERTS", reads
// the texts of the synthetic alerts from "/VANTOR/ORQ_GET_TEXT" and starts
// the collector thread, which refreshes the cache every `sleeptime` seconds
// (the period of the last alert row, at least 30) and pushes each new or
// changed alert at once to every open QVNALERTS request. A sample serves,
// per requested subnode, the cached alerts of that subnode, or one "+++"
// placeholder row once a refresh has completed.
//
// While SAP cannot be reached the collector caches and pushes one system-down
// alert (alr_num 9900), and a reconnect alert (9915) once SAP answers again.
// An alert leaves the cache through a deletion row (alerttime
// "9999999999999999") or a QVNR3ACTN result row (RemoveFirstByNumber).
//
// Locks: the cache lock guards the cache and is never held while SAP or the
// framework is called; pushes and deliveries use copies made under it. One
// refresh runs at a time. Rows are pushed once the result set of the refresh
// has been read to its end, so the collector never calls into the framework
// while it holds the SAP-call lock.
#pragma once

#include <vector>

#include "qvn_bindings.h"

class qvn_qvnalerts_agent : public qvn_qvnalerts_base {
 public:
  qvn_qvnalerts_agent(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  ~qvn_qvnalerts_agent() override;

  void TakeSample() override;
  void TakeSampleConstructor();
  void TakeSampleDestructor();

  // Body of the collector thread; returns null.
  static void* StartDataCollector(void*);
  // One refresh of the cache.
  static void UpdateAlertCache();

 private:
  qvn_qvnalerts_data_t record_{};
  int historyType = 0;
};

namespace qvn::alerts {

// Removes the first cached alert whose aluniqnum is `number`; a copy of it
// goes to *removed (may be null). false when none matched.
bool RemoveFirstByNumber(int number, qvn_qvnalerts_data_t* removed);

// A copy of the cache, in cache order.
std::vector<qvn_qvnalerts_data_t> CacheSnapshot();

// Seconds the collector waits between refreshes.
int SleepTime();
// 1 once a refresh has completed.
int DataCollected();

}  // namespace qvn::alerts
