// The logon settings dialog's behaviour, kept apart from any window system:
// R3ConfigDialog works on a copy of the record and talks to its controls only
// through DialogView. The Windows dialog forwards its events to it; the tests
// drive it with a fake view.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "settings.h"

namespace qvn::conf {

// The dialog's controls, addressed by their resource ids.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual std::string text(int id) = 0;
  virtual void setText(int id, const std::string& text) = 0;
  // The most characters the user can type into an edit.
  virtual void setLimit(int id, std::size_t limit) = 0;
  virtual bool isChecked(int id) = 0;
  virtual void setChecked(int id, bool checked) = 0;
  virtual void enable(int id, bool enabled) = 0;
  // Moves the focus to a control and selects an edit's text.
  virtual void focus(int id) = 0;
  // The id of the control that holds the focus (while an edit reports that
  // it lost the focus: the control that takes it); 0 when no control of the
  // dialog holds it.
  virtual int focusTarget() = 0;
  // The platform's validation message, shown modally.
  virtual void showValidationMessage(const std::string& text) = 0;
  // Ends the modal run: true for OK, false for Cancel.
  virtual void end(bool ok) = 0;
};

// The platform's ids of the OK and Cancel buttons.
inline constexpr int kOkButton = 1;
inline constexpr int kCancelButton = 2;

// One edit of the dialog: its id, text limit (0: none), styles and field.
struct EditControl {
  int id;
  std::size_t limit;
  bool upperCase;
  bool digitsOnly;
  bool readOnly;
  bool masked;
  std::string& (*field)(InstanceSettings&);
};

// The edits in tab order; the identifier comes last.
extern const std::array<EditControl, 18> kEditControls;

class R3ConfigDialog {
 public:
  // Copies the record's fields; the record is written only by onOK.
  explicit R3ConfigDialog(InstanceSettings& record);

  // Writes the fields to the controls, with their limits, and sets the check
  // box, the radio pair and the enabled password edit. True: the platform
  // gives the focus to the first control.
  bool onInitDialog(DialogView& view);
  void onPasswordRadio(DialogView& view);
  void onPasswordFileRadio(DialogView& view);
  // An empty gateway name of the column takes its host name.
  void onHostKillFocus(DialogView& view, int column);
  // An empty gateway service of the column takes 3300 + the system number.
  // Both read the fields first; when the focus goes to Cancel, or the dialog
  // is ending, they do nothing, and when it goes to OK a failed validation
  // shows no message (OK shows it, once).
  void onSystemNumberKillFocus(DialogView& view, int column);
  // Validates, copies the fields into the record (never the identifier) and
  // ends with OK; on a validation failure the dialog stays open.
  void onOK(DialogView& view);
  // Ends the dialog without validating.
  void onCancel(DialogView& view);

  // Data exchange: `save` reads and validates the controls into the fields
  // (false, after the platform's message, when a text is over its limit; the
  // fields then are unchanged), otherwise writes the fields to the controls.
  bool exchange(DialogView& view, bool save);

  const InstanceSettings& fields() const { return fields_; }
  bool passwordMode() const { return usePassword_; }

 private:
  void showPasswordMode(DialogView& view);
  // Reads and validates the controls into the fields; on a failure the
  // platform's message when `showMessage`, and the focus back in the field.
  bool readFields(DialogView& view, bool showMessage);
  // The read of a focus handler; false when it is not to go on.
  bool readOnFocusLoss(DialogView& view);

  InstanceSettings& record_;
  InstanceSettings fields_;
  int rfcTraceCheck_;  // 1 set, 0 clear
  bool usePassword_;
  // Set while the validation message is up: the focus changes it causes do
  // not start another round of proposals and messages.
  bool validating_ = false;
  // Set once OK or Cancel ends the dialog: the focus leaves the edits while
  // the window goes, and none of that is the user's.
  bool ending_ = false;
};

// The platform's message for a text over its limit.
std::string LimitMessage(std::size_t limit);

// The gateway service proposed for a system number: 3300 plus the value of its
// leading digits (0 when it has none); empty for an empty system number.
std::string ProposedGatewayService(const std::string& systemNumber);

}  // namespace qvn::conf
