// Collection unit of table QVNJOBLOG (see qvn09agt.h).
#include "qvn09agt.h"

#include <cstdio>
#include <cstring>

namespace {

// Fetches the log of one job named by the request's filters, and keeps the job number in
// jobNumber_ beside the text arguments. OnFilter sets it after BeginSample has reset it, SkipCall
// suppresses the call when it is -1, and OnRow and FillPlaceholder both put it into rows through
// WriteJobKey.
constexpr int kJobNum = 0;
constexpr int kJobName = 1;
constexpr int kMaxJobNumber = 99999999;

constexpr qvn::collect::FilterMap kFilters[] = {{.column = "JOBCOUNT", .arg = kJobNum},
                                                {.column = "NAME", .arg = kJobName},
                                                {.column = "UNAME", .arg = kJobName}};

// Overwrites the start of a fixed column with `text`, cut to the column at a
// whole UTF-8 character; the rest of the column keeps its bytes.
void PutStart(char* column, int width, const char* text) {
  // The search for the end of the text stops at kMaxArgWidth bytes; Utf8Fit then turns length and
  // column width into the number of bytes to copy.
  int length = static_cast<int>(strnlen(text, qvn::collect::kMaxArgWidth));
  std::memcpy(column, text, static_cast<size_t>(qvn::collect::Utf8Fit(text, length, width)));
}

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnjoblog_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnjoblog_data_t>({
      .args = {{.name = "job_num", .width = 9}, {.name = "job_name", .width = 99}},
      .filters = kFilters,
      .filterCount = 3,
      .scanFilters = true,
      .filterTrace = true,
      .cutWholeUtf8 = true,
  });
  return spec;
}

qvn_qvnjoblog_agent::qvn_qvnjoblog_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

void qvn_qvnjoblog_agent::BeginSample(qvn::collect::Sample&) { jobNumber_ = 0; }

void qvn_qvnjoblog_agent::OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample& sample) {
  if (filter.columnName == nullptr || std::strcmp(filter.columnName, "NUMBER") != 0) return;
  int number = 0;
  // A NUMBER filter that yields no integer changes neither jobNumber_ nor job_num.
  if (!qvn::collect::FilterInteger(filter, &number)) return;
  // Stored before the range test, so a number that is not sent still counts: -1 reaches SkipCall
  // and 100000000 reaches the rows, while job_num stays as earlier filters left it.
  jobNumber_ = number;
  // A number SAP cannot take as a job count leaves job_num to the other filters.
  if (number >= 0 && number <= kMaxJobNumber)
    std::snprintf(sample.args[kJobNum], Spec().args[kJobNum].width, "%d", number);
}

bool qvn_qvnjoblog_agent::SkipCall(qvn::collect::Sample&) { return jobNumber_ == -1; }

void qvn_qvnjoblog_agent::WriteJobKey(qvn_qvnjoblog_data_t& row,
                                      const qvn::collect::Sample& sample) const {
  row.number = jobNumber_;
  // NAME and UNAME filters fill the same argument, so both columns start with the same text, each
  // cut to its own width.
  PutStart(row.name, sizeof row.name, sample.args[kJobName]);
  PutStart(row.uname, sizeof row.uname, sample.args[kJobName]);
}

void qvn_qvnjoblog_agent::OnRow(char* bytes, qvn::collect::Sample& sample) {
  // Goes through a local record because the row arrives as plain bytes; the copy back at the end
  // is what makes the changes count.
  qvn_qvnjoblog_data_t row;
  std::memcpy(&row, bytes, sizeof row);
  if (std::memcmp(row.sysid, "+++", 3) != 0) return;
  std::memcpy(row.originnode, sample.padded, sizeof row.originnode);
  WriteJobKey(row, sample);
  std::memcpy(bytes, &row, sizeof row);
}

void qvn_qvnjoblog_agent::FillPlaceholder(char* bytes, qvn::collect::Sample& sample) {
  qvn_qvnjoblog_data_t row;
  std::memcpy(&row, bytes, sizeof row);
  static const char kNoMarker[3] = {};
  // Three zero bytes mean that no marker has been set yet; one already in place wins over +JB.
  if (jobNumber_ == -1 && std::memcmp(row.sysid, kNoMarker, 3) == 0)
    std::memcpy(row.sysid, "+JB", 3);
  WriteJobKey(row, sample);
  std::memcpy(bytes, &row, sizeof row);
}
