// The logon settings dialog's behaviour over a fake view that acts like the
// platform's controls: limits, upper-case and digit edits, check and radio
// buttons, enabling, the validation message and the end of the modal run.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "dlgconfigr3.h"
#include "resource.h"

namespace qvn::conf {
namespace {

// Runs R3ConfigDialog without a window: the tests call its handlers as a platform would, and
// FakeView keeps the state of the controls in maps by control id. onInitDialog copies the record
// into the view and sets limits and enabling, the focus handlers propose gateways and services,
// and onOK validates and copies the view back into the same record, which onCancel leaves alone.
// Tests either set view.texts directly, which skips the limits, or use type(), which applies the
// styles that editOf looks up. editOf gives null for an id that is not in kEditControls.
const EditControl* editOf(int id) {
  for (const EditControl& c : kEditControls)
    if (c.id == id) return &c;
  return nullptr;
}

// A control not set before reads as empty text or false, because operator[] adds the entry.
// setText takes text of any length: limits bind typing only, which is how an overlong loaded value
// gets into a field.
class FakeView : public DialogView {
 public:
  std::map<int, std::string> texts;
  std::map<int, std::size_t> limits;
  std::map<int, bool> checked;
  std::map<int, bool> enabled;
  std::vector<std::string> messages;
  std::optional<int> focused;
  // Where the focus goes while an edit reports that it lost it.
  int focusGoesTo = 0;
  // No value while the dialog is open, true after OK, false after Cancel.
  std::optional<bool> ended;
  // Called while the validation message is up; a real platform moves the
  // focus then, which makes edits report that they lost it.
  std::function<void()> duringMessage;

  std::string text(int id) override { return texts[id]; }
  void setText(int id, const std::string& t) override { texts[id] = t; }
  void setLimit(int id, std::size_t limit) override { limits[id] = limit; }
  bool isChecked(int id) override { return checked[id]; }
  void setChecked(int id, bool c) override { checked[id] = c; }
  void enable(int id, bool e) override { enabled[id] = e; }
  void focus(int id) override { focused = id; }
  int focusTarget() override { return focusGoesTo; }
  // The callback re-enters the dialog while the handler that showed the message is still running,
  // so the message is recorded first.
  void showValidationMessage(const std::string& t) override {
    messages.push_back(t);
    if (duringMessage) duringMessage();
  }
  void end(bool ok) override { ended = ok; }

  // Typing as the edit control does it: read-only edits take nothing, digit
  // edits refuse other characters, upper-case edits convert, and nothing goes
  // beyond the limit.
  void type(int id, const std::string& typed) {
    const EditControl* c = editOf(id);
    // A fatal assertion needs a void method and leaves only type(), not the calling test.
    ASSERT_NE(c, nullptr);
    if (c->readOnly) return;
    std::string& t = texts[id];
    for (char ch : typed) {
      // A refused character is skipped and takes no room, while a full field ends the typing:
      // "a7b9x3" with limit 2 gives "79".
      if (c->digitsOnly && !std::isdigit(static_cast<unsigned char>(ch))) continue;
      // count() comes first because limits[id] alone would add a limit of 0, which would block the
      // field and disturb comparisons of the whole map.
      if (limits.count(id) && t.size() >= limits[id]) break;
      t.push_back(c->upperCase ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
                               : ch);
    }
  }
};

// Gateways and services stay empty so that proposals can be made, and both password and password
// file are filled so that a mix-up shows.
InstanceSettings loaded() {
  InstanceSettings s;
  s.identifier = "PRD";
  s.hostName = {"sap01", "", ""};
  s.systemNumber = {"00", "", ""};
  s.clientNumber = "100";
  s.userId = "VANTOR_AGENT";
  s.usePassword = true;
  s.password = "loadedpw";
  s.passwordFile = "C:\\old.pwd";
  s.logonLanguage = "EN";
  s.rfcTrace = true;
  return s;
}

class Dialog : public ::testing::Test {
 protected:
  // The dialog works on record itself, so record is declared before it. view is declared last but
  // is complete by the time the constructor body runs.
  Dialog() : record(loaded()), dialog(record) { EXPECT_TRUE(dialog.onInitDialog(view)); }
  InstanceSettings record;
  R3ConfigDialog dialog;
  FakeView view;
};

TEST_F(Dialog, InitShowsTheRecordWithLimits) {
  EXPECT_EQ(view.texts[IDC_IDENTIFIER], "PRD");
  EXPECT_EQ(view.texts[IDC_HOST0], "sap01");
  EXPECT_EQ(view.texts[IDC_PASSWORD], "loadedpw");
  EXPECT_EQ(view.texts[IDC_PASSWORDFILE], "C:\\old.pwd");
  EXPECT_TRUE(view.checked[IDC_RFCTRACE]);
  EXPECT_TRUE(view.checked[IDC_PASSWORD_RADIO]);
  EXPECT_FALSE(view.checked[IDC_PASSWORDFILE_RADIO]);
  EXPECT_TRUE(view.enabled[IDC_PASSWORD]);
  EXPECT_FALSE(view.enabled[IDC_PASSWORDFILE]);
  // Comparing the whole map also shows that no other control gets a limit, the read-only
  // identifier included.
  std::map<int, std::size_t> expected = {
      {IDC_HOST0, 64},    {IDC_HOST1, 64},   {IDC_HOST2, 64},    {IDC_SYSNR0, 2},
      {IDC_SYSNR1, 2},    {IDC_SYSNR2, 2},   {IDC_GATEWAY0, 64}, {IDC_GATEWAY1, 64},
      {IDC_GATEWAY2, 64}, {IDC_SERVICE0, 5}, {IDC_SERVICE1, 5},  {IDC_SERVICE2, 5},
      {IDC_CLIENT, 3},    {IDC_USERID, 12},  {IDC_PASSWORD, 40}, {IDC_PASSWORDFILE, 260},
      {IDC_LANGUAGE, 2}};
  EXPECT_EQ(view.limits, expected);
}

TEST_F(Dialog, PasswordFileModeStartsTheOtherWay) {
  // The fixture's dialog has already started in password mode, so this case needs a dialog and a
  // record of its own.
  InstanceSettings r = loaded();
  r.usePassword = false;
  r.rfcTrace = false;
  R3ConfigDialog d(r);
  FakeView v;
  d.onInitDialog(v);
  EXPECT_FALSE(v.checked[IDC_PASSWORD_RADIO]);
  EXPECT_TRUE(v.checked[IDC_PASSWORDFILE_RADIO]);
  EXPECT_FALSE(v.enabled[IDC_PASSWORD]);
  EXPECT_TRUE(v.enabled[IDC_PASSWORDFILE]);
  EXPECT_FALSE(v.checked[IDC_RFCTRACE]);
}

TEST_F(Dialog, TypingFollowsTheControlStyles) {
  // type() appends, and the loaded VANTOR_AGENT already fills all 12 places. Once the field is
  // empty, the first 12 characters of operator_account1 fit.
  view.texts[IDC_USERID].clear();
  view.type(IDC_USERID, "operator_account1");
  view.texts[IDC_SYSNR1].clear();
  view.type(IDC_SYSNR1, "a7b9x3");
  view.texts[IDC_LANGUAGE].clear();
  view.type(IDC_LANGUAGE, "de");
  view.type(IDC_IDENTIFIER, "X");
  view.texts[IDC_PASSWORD].clear();
  view.type(IDC_PASSWORD, "MixedCase");
  EXPECT_EQ(view.texts[IDC_USERID], "OPERATOR_ACC");
  EXPECT_EQ(view.texts[IDC_SYSNR1], "79");
  EXPECT_EQ(view.texts[IDC_LANGUAGE], "DE");
  EXPECT_EQ(view.texts[IDC_IDENTIFIER], "PRD");
  EXPECT_EQ(view.texts[IDC_PASSWORD], "MixedCase");
  EXPECT_TRUE(editOf(IDC_PASSWORD)->masked);
}

TEST_F(Dialog, LeavingAHostProposesItsGateway) {
  view.type(IDC_HOST1, "sap02");
  // The second argument is the column, which pairs a host with the gateway of the same index.
  dialog.onHostKillFocus(view, 1);
  EXPECT_EQ(view.texts[IDC_GATEWAY1], "sap02");
  dialog.onHostKillFocus(view, 0);
  EXPECT_EQ(view.texts[IDC_GATEWAY0], "sap01");
  // A filled gateway keeps its text; an empty host proposes nothing.
  view.texts[IDC_HOST0] = "other";
  dialog.onHostKillFocus(view, 0);
  EXPECT_EQ(view.texts[IDC_GATEWAY0], "sap01");
  dialog.onHostKillFocus(view, 2);
  EXPECT_EQ(view.texts[IDC_GATEWAY2], "");
  EXPECT_FALSE(view.ended);
}

// The service is "33" and the number in two digits, so "7" gives 3307. An empty number proposes
// nothing. For "x1" reading stops at the first character, which leaves 0 and so gives 3300.
TEST_F(Dialog, LeavingASystemNumberProposesItsService) {
  struct Case {
    int column;
    int sysnrId;
    int serviceId;
    std::string sysnr;
    std::string service;
  } cases[] = {
      {1, IDC_SYSNR1, IDC_SERVICE1, "7", "3307"},  {0, IDC_SYSNR0, IDC_SERVICE0, "00", "3300"},
      {2, IDC_SYSNR2, IDC_SERVICE2, "12", "3312"}, {2, IDC_SYSNR2, IDC_SERVICE2, "", ""},
      {2, IDC_SYSNR2, IDC_SERVICE2, "x1", "3300"},  // no leading digits (pasted text)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sysnr);
    view.texts[c.sysnrId] = c.sysnr;
    // A filled service would be kept, so each case starts with an empty one; column 2 is used
    // three times.
    view.texts[c.serviceId].clear();
    dialog.onSystemNumberKillFocus(view, c.column);
    EXPECT_EQ(view.texts[c.serviceId], c.service);
  }
  // 5 would propose 3305, but the text already there wins.
  view.texts[IDC_SYSNR1] = "5";
  view.texts[IDC_SERVICE1] = "3399";
  dialog.onSystemNumberKillFocus(view, 1);
  EXPECT_EQ(view.texts[IDC_SERVICE1], "3399");
}

TEST_F(Dialog, RadioPairSwitchesAndKeepsTheTypedTexts) {
  // Disabling an edit does not clear it, so switching to the file and back must lose nothing typed
  // here.
  view.texts[IDC_PASSWORD] = "typed";
  dialog.onPasswordFileRadio(view);
  EXPECT_FALSE(view.checked[IDC_PASSWORD_RADIO]);
  EXPECT_TRUE(view.checked[IDC_PASSWORDFILE_RADIO]);
  EXPECT_FALSE(view.enabled[IDC_PASSWORD]);
  EXPECT_TRUE(view.enabled[IDC_PASSWORDFILE]);
  dialog.onPasswordRadio(view);
  EXPECT_TRUE(view.checked[IDC_PASSWORD_RADIO]);
  EXPECT_FALSE(view.checked[IDC_PASSWORDFILE_RADIO]);
  EXPECT_TRUE(view.enabled[IDC_PASSWORD]);
  EXPECT_EQ(view.texts[IDC_PASSWORD], "typed");
  dialog.onOK(view);
  EXPECT_EQ(record.password, "typed");
  EXPECT_TRUE(record.usePassword);
}

TEST_F(Dialog, OkCopiesEverythingButTheIdentifier) {
  view.texts[IDC_IDENTIFIER] = "XYZ";  // even if the control's text changed
  view.texts[IDC_HOST2] = "sap03";
  view.texts[IDC_SYSNR2] = "02";
  view.texts[IDC_GATEWAY2] = "gw03";
  view.texts[IDC_SERVICE2] = "3302";
  view.texts[IDC_CLIENT] = "200";
  view.texts[IDC_USERID] = "NEWUSER";
  view.texts[IDC_LANGUAGE] = "DE";
  view.checked[IDC_RFCTRACE] = false;
  dialog.onOK(view);
  EXPECT_EQ(view.ended, std::optional<bool>(true));
  EXPECT_EQ(record.identifier, "PRD");
  EXPECT_EQ(record.hostName[2], "sap03");
  EXPECT_EQ(record.systemNumber[2], "02");
  EXPECT_EQ(record.gatewayName[2], "gw03");
  EXPECT_EQ(record.gatewayService[2], "3302");
  EXPECT_EQ(record.clientNumber, "200");
  EXPECT_EQ(record.userId, "NEWUSER");
  EXPECT_EQ(record.logonLanguage, "DE");
  EXPECT_FALSE(record.rfcTrace);
  EXPECT_EQ(record.gatewayName[0], "");  // OK makes no proposals of its own
}

TEST_F(Dialog, OkInPasswordFileModeLeavesThePasswordAsLoaded) {
  dialog.onPasswordFileRadio(view);
  view.texts[IDC_PASSWORD] = "changed";
  view.texts[IDC_PASSWORDFILE] = "D:\\new.pwd";
  dialog.onOK(view);
  EXPECT_FALSE(record.usePassword);
  EXPECT_EQ(record.passwordFile, "D:\\new.pwd");
  // The password control is not read in this mode, so the record keeps its loaded text whatever
  // the disabled field holds.
  EXPECT_EQ(record.password, "loadedpw");
}

TEST_F(Dialog, OverlongLoadedTextFailsValidationUntilShortened) {
  InstanceSettings r = loaded();
  r.userId = "THIRTEENCHARS";
  R3ConfigDialog d(r);
  FakeView v;
  d.onInitDialog(v);
  EXPECT_EQ(v.texts[IDC_USERID], "THIRTEENCHARS");  // shown in full
  // 13 characters against a limit of 12: onOK reports the field, moves the focus to it and neither
  // ends the dialog nor changes the record.
  d.onOK(v);
  EXPECT_EQ(v.messages, std::vector<std::string>{"Please enter no more than 12 characters."});
  EXPECT_EQ(v.focused, std::optional<int>(IDC_USERID));
  EXPECT_FALSE(v.ended);
  EXPECT_EQ(r.userId, "THIRTEENCHARS");

  // A focus handler reads the fields too: the message once, no proposal.
  v.texts[IDC_GATEWAY0].clear();
  // While the message is up, this enters the same handler again. If that call validated too, it
  // would show another message, which would call it again without end.
  v.duringMessage = [&] { d.onHostKillFocus(v, 0); };  // the message box takes the focus
  d.onHostKillFocus(v, 0);
  // One message came from onOK above and one from this handler. The host itself is valid, but
  // validation also covers the user id, and its failure stops the proposal.
  EXPECT_EQ(v.messages.size(), 2u);
  EXPECT_EQ(v.texts[IDC_GATEWAY0], "");

  // Exactly 12 characters, so this also shows that the limit itself is allowed.
  v.texts[IDC_USERID] = "TWELVECHARSX";
  d.onOK(v);
  EXPECT_EQ(v.ended, std::optional<bool>(true));
  EXPECT_EQ(r.userId, "TWELVECHARSX");
}

// A host loaded longer than its limit, as the registry may hold it.
struct OverlongHost : ::testing::Test {
  // Overlong() is static because it runs before the fixture's members exist. Its 519 characters
  // exceed the host limit of 64.
  OverlongHost() : record(Overlong()), dialog(record) { dialog.onInitDialog(view); }
  static InstanceSettings Overlong() {
    InstanceSettings r = loaded();
    r.hostName[0] = std::string(519, 'h');
    return r;
  }
  // The edits lose the focus as the window goes.
  void windowGoes() {
    // Tests call this after onOK or onCancel, when no button is the target any more. A closed
    // dialog must ignore these calls: after Cancel the host is still overlong, and validating it
    // would bring up a message.
    view.focusGoesTo = 0;
    for (int c = 0; c < 3; ++c) {
      dialog.onHostKillFocus(view, c);
      dialog.onSystemNumberKillFocus(view, c);
    }
  }
  InstanceSettings record;
  R3ConfigDialog dialog;
  FakeView view;
};

TEST_F(OverlongHost, CancelClickedOrEscapeClosesWithoutAMessage) {
  // Clicking Cancel: the host edit loses the focus to it first.
  view.focusGoesTo = kCancelButton;
  // With Cancel as the target the handler must stay silent, or an invalid field would stand
  // between the user and closing the dialog.
  dialog.onHostKillFocus(view, 0);
  dialog.onCancel(view);
  windowGoes();
  EXPECT_EQ(view.messages, std::vector<std::string>{});
  EXPECT_EQ(view.ended, std::optional<bool>(false));
  EXPECT_EQ(record.hostName[0], std::string(519, 'h'));
}

TEST_F(OverlongHost, OkClickedShowsTheMessageOnce) {
  view.focusGoesTo = kOkButton;
  // The handler sees OK as the target and leaves the message to onOK; otherwise one click would
  // report the same field twice.
  dialog.onHostKillFocus(view, 0);  // the click takes the focus first
  view.duringMessage = [&] {        // the message box takes it meanwhile
    // With 0 as the target the handler can no longer tell that OK was clicked, so it has to know
    // that a message is already up.
    view.focusGoesTo = 0;
    dialog.onHostKillFocus(view, 0);
  };
  dialog.onOK(view);
  EXPECT_EQ(view.messages, std::vector<std::string>{"Please enter no more than 64 characters."});
  EXPECT_EQ(view.focused, std::optional<int>(IDC_HOST0));
  EXPECT_FALSE(view.ended);

  view.duringMessage = nullptr;
  view.texts[IDC_HOST0] = "sapprd01";
  // Set again because the callback above changed it to 0.
  view.focusGoesTo = kOkButton;
  dialog.onHostKillFocus(view, 0);  // valid now: the proposal is made
  EXPECT_EQ(view.texts[IDC_GATEWAY0], "sapprd01");
  dialog.onOK(view);
  windowGoes();
  EXPECT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.ended, std::optional<bool>(true));
  EXPECT_EQ(record.hostName[0], "sapprd01");
}

TEST_F(OverlongHost, LeavingForAnotherFieldShowsTheMessageOnce) {
  view.focusGoesTo = IDC_HOST1;
  // The dialog returns the focus to host 0, so host 1 loses it before the first handler has
  // finished. This inner call must not report the overlong host again.
  view.duringMessage = [&] { dialog.onHostKillFocus(view, 1); };  // focus put back into the host
  dialog.onHostKillFocus(view, 0);
  EXPECT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.focused, std::optional<int>(IDC_HOST0));
}

TEST_F(Dialog, CancelLeavesTheRecord) {
  view.texts[IDC_USERID] = "OTHER";
  // This proposes sap01 in the gateway field, so the view holds a typed and a proposed change, and
  // Cancel must carry neither into the record.
  dialog.onHostKillFocus(view, 0);
  dialog.onCancel(view);
  EXPECT_EQ(view.ended, std::optional<bool>(false));
  EXPECT_EQ(record.userId, "VANTOR_AGENT");
  EXPECT_EQ(record.gatewayName[0], "");
}

}  // namespace
}  // namespace qvn::conf
