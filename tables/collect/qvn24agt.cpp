// Collection unit of table QVNR3ACTN (see qvn24agt.h).
#include "qvn24agt.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "qvn02agt.h"

namespace {

// Sends the text of the ACTION filter to SAP and, when the answer reports a closed or reset alert,
// removes that alert from the collector's own store. AfterRow does this from the returned row: it
// checks the action, gets the number through ParseAlertNumber and removes the first alert that
// carries it. Flag 0x01 turns on the trace of these steps.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "ACTION", .arg = 0}};

}  // namespace

namespace qvn::r3actn {

// Reads a signed decimal from bytes 4 to 13 of returnvalu. Leading blanks and one sign are taken,
// and reading stops at the first byte that is no digit, so "  -42 x" gives -42. The result is
// false only for a value outside the int range, and number is then left as it was.
bool ParseAlertNumber(const char* returnvalu, int* number) {
  const char* p = returnvalu + 4;
  const char* end = returnvalu + 14;
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') ++p;
  // A field without digits yields 0 and true, so the caller cannot tell it from a written zero.
  if (p == digits) {
    *number = 0;
    return true;
  }
  // Ten digits, up to 9999999999, can exceed an int but not a long long, so the range is tested on
  // the wide value.
  long long value = 0;
  auto [last, ec] = std::from_chars(digits, p, value);
  if (ec != std::errc() || last != p) return false;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

}  // namespace qvn::r3actn

const qvn::collect::FrameSpec& qvn_qvnr3actn_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnr3actn_data_t>({
      .args = {{.name = "action", .width = 200}},
      .filters = kFilters,
      .filterCount = 1,
      .scanFilters = true,
      .stopRule = false,
      .filterTrace = true,
  });
  return spec;
}

qvn_qvnr3actn_agent::qvn_qvnr3actn_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

void qvn_qvnr3actn_agent::AfterRow(const char* rowBytes, qvn::collect::Sample&) {
  qvn_qvnr3actn_data_t row;
  std::memcpy(&row, rowBytes, sizeof row);
  unsigned flags = TRC1_Flags(trc());
  if (flags & 0x01) TRC1_Printf(trc(), TRC1_POS, "action = '%200.200s'", row.action);
  // Compares the first 6 characters only, so a longer text that starts with one of these words
  // passes too.
  if (std::strncmp(row.action, "CLOSE1", 6) != 0 && std::strncmp(row.action, "RESET1", 6) != 0 &&
      std::strncmp(row.action, "CLOSEA", 6) != 0) {
    return;
  }
  char sysid[4] = {};
  std::memcpy(sysid, row.returnvalu, 3);
  // One byte more than is copied keeps the text zero-terminated for the trace.
  char numberText[11] = {};
  std::memcpy(numberText, row.returnvalu + 4, 10);
  int number = 0;
  bool valid = qvn::r3actn::ParseAlertNumber(row.returnvalu, &number);
  if (flags & 0x01) {
    if (valid) {
      TRC1_Printf(trc(), TRC1_POS, "sysid = '%s', aluniqnum_s = '%s', aluniqnum = %d", sysid,
                  numberText, number);
    } else {
      TRC1_Printf(trc(), TRC1_POS, "sysid = '%s', aluniqnum_s = '%s': no alert number", sysid,
                  numberText);
    }
  }
  // Stands behind the trace, so that a failed or unreadable answer is still logged before the
  // alert is left alone.
  if (!valid || row.returncode != 0) return;
  qvn_qvnalerts_data_t removed;
  // The removal comes first in the condition so that it also happens with tracing off; the flag
  // decides only about the trace line.
  if (qvn::alerts::RemoveFirstByNumber(number, &removed) && (flags & 0x01)) {
    TRC1_Printf(trc(), TRC1_POS,
                "deleting Alert: time='%16.16s', raised=%1.1s, alr_num=%d, aluniqnum=%d, "
                "message='%120.120s'",
                removed.alerttime, removed.raised, removed.alr_num, removed.aluniqnum,
                removed.message);
  }
}
