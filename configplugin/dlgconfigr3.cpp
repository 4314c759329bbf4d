/*
 * Drives the logon settings dialog from a table that ties each edit's id and limit to an accessor
 * for one settings field. One loop over that table writes fields_ to the controls and another
 * reads them back, so both directions cover the same edits. Leaving a host or system number edit
 * reads all the edits, fills an empty gateway field and writes everything back. The password mode
 * and the trace check live in members beside fields_; onOK gathers them with the fields into the
 * caller's record, which is held by reference and must outlive the dialog.
 */
#include "dlgconfigr3.h"

#include "resource.h"

namespace qvn::conf {

namespace {

// The table stores plain function pointers, which cannot carry a column index, so the column is a
// template argument and each column gets a function of its own.
template <int C>
std::string& host(InstanceSettings& s) {
  return s.hostName[C];
}
template <int C>
std::string& sysnr(InstanceSettings& s) {
  return s.systemNumber[C];
}
template <int C>
std::string& gateway(InstanceSettings& s) {
  return s.gatewayName[C];
}
template <int C>
std::string& service(InstanceSettings& s) {
  return s.gatewayService[C];
}
std::string& client(InstanceSettings& s) { return s.clientNumber; }
std::string& user(InstanceSettings& s) { return s.userId; }
std::string& password(InstanceSettings& s) { return s.password; }
std::string& passwordFile(InstanceSettings& s) { return s.passwordFile; }
std::string& language(InstanceSettings& s) { return s.logonLanguage; }
std::string& identifier(InstanceSettings& s) { return s.identifier; }

}  // namespace

//                                id                limit upper  digits readonly masked
const std::array<EditControl, 18> kEditControls = {{
    {IDC_HOST0, 64, false, false, false, false, host<0>},
    {IDC_HOST1, 64, false, false, false, false, host<1>},
    {IDC_HOST2, 64, false, false, false, false, host<2>},
    {IDC_SYSNR0, 2, false, true, false, false, sysnr<0>},
    {IDC_SYSNR1, 2, false, true, false, false, sysnr<1>},
    {IDC_SYSNR2, 2, false, true, false, false, sysnr<2>},
    {IDC_GATEWAY0, 64, false, false, false, false, gateway<0>},
    {IDC_GATEWAY1, 64, false, false, false, false, gateway<1>},
    {IDC_GATEWAY2, 64, false, false, false, false, gateway<2>},
    {IDC_SERVICE0, 5, false, true, false, false, service<0>},
    {IDC_SERVICE1, 5, false, true, false, false, service<1>},
    {IDC_SERVICE2, 5, false, true, false, false, service<2>},
    {IDC_CLIENT, 3, false, true, false, false, client},
    {IDC_USERID, 12, true, false, false, false, user},
    {IDC_PASSWORD, 40, false, false, false, true, password},
    {IDC_PASSWORDFILE, 260, false, false, false, false, passwordFile},
    {IDC_LANGUAGE, 2, true, false, false, false, language},
    {IDC_IDENTIFIER, 0, true, false, true, false, identifier},
}};

std::string LimitMessage(std::size_t limit) {
  return "Please enter no more than " + std::to_string(limit) + " characters.";
}

// Parsing stops at the first character that is not a digit: "07" gives "3307", "1x" gives "3301"
// and "ab" gives "3300".
std::string ProposedGatewayService(const std::string& systemNumber) {
  if (systemNumber.empty()) return {};
  long value = 0;
  for (char c : systemNumber) {
    if (c < '0' || c > '9') break;
    if (value < 1000000) value = value * 10 + (c - '0');  // bounded; a valid number has two digits
  }
  return std::to_string(3300 + value);
}

R3ConfigDialog::R3ConfigDialog(InstanceSettings& record)
    : record_(record),
      fields_(record),
      rfcTraceCheck_(record.rfcTrace ? 1 : 0),
      usePassword_(record.usePassword) {}

bool R3ConfigDialog::exchange(DialogView& view, bool save) {
  if (save) return readFields(view, true);
  for (const EditControl& c : kEditControls) {
    // Limit 0, used only by the identifier, means that no cap is set here and no length is checked
    // in readFields.
    if (c.limit != 0) view.setLimit(c.id, c.limit);
    view.setText(c.id, c.field(fields_));
  }
  view.setChecked(IDC_RFCTRACE, rfcTraceCheck_ == 1);
  return true;
}

bool R3ConfigDialog::readFields(DialogView& view, bool showMessage) {
  // Edits are collected in a copy, so a text over its limit in a later control also discards what
  // earlier controls delivered.
  InstanceSettings read = fields_;
  for (const EditControl& c : kEditControls) {
    std::string text = view.text(c.id);
    if (c.limit != 0 && text.size() > c.limit) {
      Wipe(text);
      if (showMessage) {
        // The flag spans both the message and the focus call, since either can make an edit report
        // a lost focus and re-enter the handlers.
        validating_ = true;
        view.showValidationMessage(LimitMessage(c.limit));
        view.focus(c.id);
        validating_ = false;
      }
      return false;
    }
    std::string& field = c.field(read);
    Wipe(field);
    field.swap(text);
  }
  fields_ = read;
  rfcTraceCheck_ = view.isChecked(IDC_RFCTRACE) ? 1 : 0;
  return true;
}

// Only the enabled state changes: the disabled edit keeps its text, and readFields still reads it
// and checks its length.
void R3ConfigDialog::showPasswordMode(DialogView& view) {
  view.setChecked(IDC_PASSWORD_RADIO, usePassword_);
  view.setChecked(IDC_PASSWORDFILE_RADIO, !usePassword_);
  view.enable(IDC_PASSWORD, usePassword_);
  view.enable(IDC_PASSWORDFILE, !usePassword_);
}

bool R3ConfigDialog::onInitDialog(DialogView& view) {
  exchange(view, false);
  showPasswordMode(view);
  return true;
}

// Each radio button starts a group of its own, so the platform does not clear
// the other one: the dialog does.
void R3ConfigDialog::onPasswordRadio(DialogView& view) {
  usePassword_ = true;
  showPasswordMode(view);
}

void R3ConfigDialog::onPasswordFileRadio(DialogView& view) {
  usePassword_ = false;
  showPasswordMode(view);
}

// False covers both a skipped read and a failed validation; in either case the handlers must not
// write fields_ back, as that would replace what the user typed with older values.
bool R3ConfigDialog::readOnFocusLoss(DialogView& view) {
  if (validating_ || ending_) return false;
  const int target = view.focusTarget();
  // A click on Cancel takes the focus before Cancel is reported: Cancel
  // validates nothing, so neither does the edit it took the focus from.
  if (target == kCancelButton) return false;
  // A click on OK: OK validates every field itself and shows the message
  // once; here only the proposal is made, when the fields are valid.
  return readFields(view, target != kOkButton);
}

void R3ConfigDialog::onHostKillFocus(DialogView& view, int column) {
  if (column < 0 || column > 2) return;
  if (!readOnFocusLoss(view)) return;
  // Only an empty gateway is filled, so changing the host later leaves an earlier proposal or a
  // typed name in place.
  if (fields_.gatewayName[column].empty()) fields_.gatewayName[column] = fields_.hostName[column];
  exchange(view, false);
}

void R3ConfigDialog::onSystemNumberKillFocus(DialogView& view, int column) {
  if (column < 0 || column > 2) return;
  if (!readOnFocusLoss(view)) return;
  if (fields_.gatewayService[column].empty())
    fields_.gatewayService[column] = ProposedGatewayService(fields_.systemNumber[column]);
  exchange(view, false);
}

void R3ConfigDialog::onOK(DialogView& view) {
  if (!exchange(view, true)) return;
  // The record is filled member by member because fields_ still holds the usePassword and rfcTrace
  // values from construction; the current ones are in usePassword_ and rfcTraceCheck_.
  for (int c = 0; c < 3; ++c) {
    record_.hostName[c] = fields_.hostName[c];
    record_.systemNumber[c] = fields_.systemNumber[c];
  }
  record_.clientNumber = fields_.clientNumber;
  record_.userId = fields_.userId;
  record_.usePassword = usePassword_;
  // Only the selected form is taken; the record's other password field keeps
  // the value it had.
  if (usePassword_) {
    Wipe(record_.password);
    record_.password = fields_.password;
  } else {
    record_.passwordFile = fields_.passwordFile;
  }
  record_.logonLanguage = fields_.logonLanguage;
  record_.rfcTrace = rfcTraceCheck_ == 1;
  for (int c = 0; c < 3; ++c) {
    record_.gatewayName[c] = fields_.gatewayName[c];
    record_.gatewayService[c] = fields_.gatewayService[c];
  }
  // Set before end, so that focus losses reported while end runs are already ignored.
  ending_ = true;
  view.end(true);
}

void R3ConfigDialog::onCancel(DialogView& view) {
  ending_ = true;
  view.end(false);
}

}  // namespace qvn::conf
