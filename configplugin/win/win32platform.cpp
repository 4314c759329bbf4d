/*
 * Implements the plug-in's platform interfaces with Win32 calls: registry, message box, host
 * queries, the settings dialog and the trace viewer. The dialog procedure holds no field rules; it
 * turns window messages into calls on R3ConfigDialog, which works on the controls through
 * Win32DialogView. Both live in a context on runModal's stack, which the window reaches through
 * its user data from WM_INITDIALOG on. The ANSI forms of the calls are used throughout, so texts
 * are in the system's code page.
 */
#include "win32platform.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "resource.h"
#include "rfctrace.h"

namespace qvn::conf {

namespace {

// Every key of the plug-in lies in the 64-bit view, where the agent reads.
constexpr REGSAM kView = KEY_WOW64_64KEY;

}  // namespace

bool Win32Registry::queryValue(const std::string& path, const std::string& name,
                               std::size_t maxBytes, std::string& data) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | kView, &key) !=
      ERROR_SUCCESS)
    return false;
  std::string buffer(maxBytes, '\0');
  // On input this is the room in the buffer, on output the length of the data. Data that does not
  // fit makes the query fail with ERROR_MORE_DATA, so a shortened value is never returned.
  DWORD size = static_cast<DWORD>(maxBytes);
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || size > maxBytes) {
    // The value may be a password, so even a rejected buffer is overwritten before it is freed.
    Wipe(buffer);
    return false;
  }
  buffer.resize(size);  // the data ends at its length, whether or not it holds a NUL
  Wipe(data);
  data.swap(buffer);
  return true;
}

void Win32Registry::setStringValue(const std::string& path, const std::string& name,
                                   const std::string& text) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | kView, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
}

void Win32Registry::deleteValue(const std::string& path, const std::string& name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | kView, &key) !=
      ERROR_SUCCESS)
    return;
  RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
}

void Win32MessageBox::showError(const std::string& text) {
  MessageBoxA(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
}

std::string Win32Host::hostName() {
  // The socket layer must be started for the query; it stays started.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) return {};
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even at full length.
  char name[260] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string Win32Host::currentDirectory() {
  // The first call returns the size with the NUL, the second the length without it: for "C:\a" 5
  // and then 4. If the directory became longer in between, the second result is not below the size
  // and the text is left empty.
  DWORD size = GetCurrentDirectoryA(0, nullptr);
  if (size == 0) return {};
  std::string dir(size, '\0');
  DWORD n = GetCurrentDirectoryA(size, dir.data());
  dir.resize(n < size ? n : 0);
  return dir;
}

namespace {

// The view is optional because the window it wraps exists only once WM_INITDIALOG arrives.
struct DialogContext {
  R3ConfigDialog model;
  std::optional<Win32DialogView> view;
};

int columnOf(int id, const int (&ids)[3]) {
  for (int c = 0; c < 3; ++c)
    if (ids[c] == id) return c;
  return -1;
}

INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* ctx = reinterpret_cast<DialogContext*>(lParam);
    // Stored before the model runs, because filling the controls can send notifications back into
    // this procedure, which look the context up here.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    ctx->view.emplace(hwnd);
    return ctx->model.onInitDialog(*ctx->view) ? TRUE : FALSE;
  }
  auto* ctx = reinterpret_cast<DialogContext*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Some messages arrive before WM_INITDIALOG, when no context is stored yet; FALSE leaves them to
  // the default handling.
  if (ctx == nullptr || !ctx->view || message != WM_COMMAND) return FALSE;
  static const int hosts[3] = {IDC_HOST0, IDC_HOST1, IDC_HOST2};
  static const int sysnrs[3] = {IDC_SYSNR0, IDC_SYSNR1, IDC_SYSNR2};
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  Win32DialogView& view = *ctx->view;
  // The control's id is in the low word and the notification code in the high word. Only the host
  // and system number fields react to losing the focus.
  if (code == EN_KILLFOCUS) {
    if (int c = columnOf(id, hosts); c >= 0) {
      ctx->model.onHostKillFocus(view, c);
      return TRUE;
    }
    if (int c = columnOf(id, sysnrs); c >= 0) {
      ctx->model.onSystemNumberKillFocus(view, c);
      return TRUE;
    }
    return FALSE;
  }
  // BN_CLICKED is 0, the code that Enter and Escape also carry when the dialog manager sends them
  // as IDOK and IDCANCEL.
  if (code != BN_CLICKED) return FALSE;
  switch (id) {
    case IDC_PASSWORD_RADIO:
      ctx->model.onPasswordRadio(view);
      return TRUE;
    case IDC_PASSWORDFILE_RADIO:
      ctx->model.onPasswordFileRadio(view);
      return TRUE;
    case IDC_VIEW_RFCTRACE:
      ViewRfcTrace();
      return TRUE;
    case IDOK:
      ctx->model.onOK(view);
      return TRUE;
    case IDCANCEL:
      ctx->model.onCancel(view);
      return TRUE;  // also Escape and closing the window
    default:
      return FALSE;
  }
}

}  // namespace

bool Win32DialogRunner::runModal(InstanceSettings& settings) {
  // The context can live on the stack because DialogBoxParamA returns only after the dialog has
  // ended.
  DialogContext ctx{R3ConfigDialog(settings), std::nullopt};
  INT_PTR result = DialogBoxParamA(module_, MAKEINTRESOURCEA(IDD_R3CONFIG), nullptr, dialogProc,
                                   reinterpret_cast<LPARAM>(&ctx));
  // A dialog that could not be created gives 0 or -1, which counts as not confirmed.
  return result == IDOK;
}

std::string Win32DialogView::text(int id) {
  HWND control = GetDlgItem(dialog_, id);
  int length = GetWindowTextLengthA(control);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  // The reported length may exceed the real one, so the text is cut to the number of characters
  // actually copied. The extra byte allocated above takes the NUL.
  int n = GetWindowTextA(control, text.data(), length + 1);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

void Win32DialogView::setText(int id, const std::string& text) {
  SetDlgItemTextA(dialog_, id, text.c_str());
}

void Win32DialogView::setLimit(int id, std::size_t limit) {
  SendDlgItemMessageA(dialog_, id, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
}

bool Win32DialogView::isChecked(int id) { return IsDlgButtonChecked(dialog_, id) == BST_CHECKED; }

void Win32DialogView::setChecked(int id, bool checked) {
  CheckDlgButton(dialog_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

void Win32DialogView::enable(int id, bool enabled) {
  EnableWindow(GetDlgItem(dialog_, id), enabled ? TRUE : FALSE);
}

void Win32DialogView::focus(int id) {
  HWND control = GetDlgItem(dialog_, id);
  // Moving the focus by this message instead of SetFocus keeps the dialog's default button marking
  // correct. The range 0 to -1 then selects the whole text, ready to be overtyped.
  SendMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
  SendMessageA(control, EM_SETSEL, 0, -1);
}

// The system moves the focus before it tells the control that lost it, so
// during that notification the focus is already where it goes.
int Win32DialogView::focusTarget() {
  HWND focused = GetFocus();
  // 0 means that the focus is on no direct child of this dialog, for instance after a switch to
  // another program.
  if (focused == nullptr || GetParent(focused) != dialog_) return 0;
  return GetDlgCtrlID(focused);
}

void Win32DialogView::showValidationMessage(const std::string& text) {
  MessageBoxA(dialog_, text.c_str(), "qvnconf", MB_OK | MB_ICONEXCLAMATION);
}

void Win32DialogView::end(bool ok) { EndDialog(dialog_, ok ? IDOK : IDCANCEL); }

namespace {

std::uint64_t lastWrite(const WIN32_FIND_DATAA& f) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301, so plain comparison follows time order.
  return (static_cast<std::uint64_t>(f.ftLastWriteTime.dwHighDateTime) << 32) |
         f.ftLastWriteTime.dwLowDateTime;
}

// The files matching `pattern` in `directory`, in the order the system lists them.
std::vector<TraceFile> findFiles(const std::string& directory, const char* pattern) {
  std::vector<TraceFile> files;
  WIN32_FIND_DATAA f;
  HANDLE h = FindFirstFileA((directory + "\\" + pattern).c_str(), &f);
  if (h == INVALID_HANDLE_VALUE) return files;
  do {
    // A directory can match the pattern too, but it is no trace to open.
    if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      files.push_back({f.cFileName, lastWrite(f)});
  } while (FindNextFileA(h, &f));
  FindClose(h);
  return files;
}

}  // namespace

void ViewRfcTrace() {
  std::string directory = RfcTraceDirectory(std::getenv("SystemRoot"));
  std::vector<TraceFile> dev = findFiles(directory, "dev_rfc");
  std::optional<TraceFile> devRfc;
  // The pattern has no wildcard, so the first match is the file itself.
  if (!dev.empty()) devRfc = dev.front();
  TraceChoice choice = ChooseRfcTraceFile(devRfc, findFiles(directory, "rfc*.trc"));
  std::fputs(choice.output.c_str(), stdout);
  std::fflush(stdout);
  if (!choice.file) return;
  std::string command = RfcTraceViewerCommand(*choice.file);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  // The editor starts in the trace directory; the host's own current
  // directory is never changed.
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     directory.c_str(), &startup, &process)) {
    // Closing the handles does not end the editor; it runs on while the dialog stays usable.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace qvn::conf
