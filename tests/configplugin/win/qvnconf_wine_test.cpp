// Loads qvnconf.dll as the configuration host does and runs it against the
// real registry: removal mode, then configure mode with the dialog driven by
// window messages from a second thread (typing into fields, leaving them,
// pressing buttons). Exit status: the number of failed checks.
//
//   qvnconf_wine_test <dll>          the checks
//   qvnconf_wine_test <dll> show     shows the dialog until the file
//                                    "close-dialog" appears in the current directory
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "dlgconfigr3.h"
#include "qvnproc.h"
#include "resource.h"
#include "zep.h"

namespace {

using InitExitFn = int (*)(int, const char*);

const char* const kCaption = "Corvaline for Applications: Kelto : Configuration";
const std::string kKey = "SOFTWARE\\Varnell\\QVN\\V610\\TST\\Environment";
int g_failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      ++g_failures;                                                 \
      std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                               \
  } while (0)
#define CHECK_EQ(a, b)                                                                \
  do {                                                                                \
    auto va = (a);                                                                    \
    auto vb = (b);                                                                    \
    if (!(va == vb)) {                                                                \
      ++g_failures;                                                                   \
      std::printf("FAILED %s:%d: %s == %s\n  got [%s]\n", __FILE__, __LINE__, #a, #b, \
                  std::string(va).c_str());                                           \
    }                                                                                 \
  } while (0)

// A value of the instance key; "<none>" when absent.
std::string value(const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      0)
    return "<none>";
  char data[2048] = {};
  DWORD size = sizeof data - 1, type = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != 0) return "<none>";
  if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
  return data;
}

void store(const char* name, const std::string& text) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != 0) {
    std::printf("cannot create the instance key\n");
    std::exit(100);
  }
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
}

// Waits (at most 60 s: a fresh wine prefix starts slowly) for a top-level
// window of this process with the caption.
HWND waitForWindow(const char* caption) {
  for (int i = 0; i < 1200; ++i) {
    HWND w = FindWindowA("#32770", caption);
    DWORD pid = 0;
    if (w) GetWindowThreadProcessId(w, &pid);
    if (w && pid == GetCurrentProcessId() && IsWindowVisible(w)) return w;
    Sleep(50);
  }
  return nullptr;
}

std::string controlText(HWND dlg, int id) {
  char text[1024] = {};
  SendDlgItemMessageA(dlg, id, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

// Moves the focus to a control as the dialog manager does (the previous
// control gets its lost-focus notification).
void focusControl(HWND dlg, int id) {
  SendMessageA(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dlg, id)), TRUE);
}

// Types as a user would: the focus goes to the edit, its text is selected and
// replaced by the characters, one WM_CHAR each.
void type(HWND dlg, int id, const std::string& text) {
  focusControl(dlg, id);
  HWND edit = GetDlgItem(dlg, id);
  SendMessageA(edit, EM_SETSEL, 0, -1);
  SendMessageA(edit, WM_CHAR, VK_BACK, 0);
  for (char c : text) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 0);
}

// A button that may end the dialog or open a message box is posted, so the
// driver is free to answer the box; a button whose effect is checked next is
// sent, so the dialog has handled it before the check (a posted message waits
// behind every message another thread sends).
void press(HWND dlg, int id) { PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
void click(HWND dlg, int id) { SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// Runs InitExit(0, ...) while `drive` works the dialog from a second thread.
int configure(InitExitFn initExit, const std::string& identity,
              const std::function<void(HWND)>& drive) {
  std::thread driver([&] {
    HWND dlg = waitForWindow(kCaption);
    CHECK(dlg != nullptr);
    if (dlg) drive(dlg);
  });
  int rc = initExit(0, identity.c_str());
  driver.join();
  return rc;
}

// The validation boxes shown while one dialog ran.
struct Boxes {
  std::atomic<int> count{0};
  std::atomic<bool> open{false};
  std::string texts;  // written by the watcher only; read after the run
};

// A validation box of this process that is on the screen, or none.
HWND visibleBox() {
  HWND box = FindWindowA("#32770", "qvnconf");
  DWORD pid = 0;
  if (box) GetWindowThreadProcessId(box, &pid);
  return box && pid == GetCurrentProcessId() && IsWindowVisible(box) ? box : nullptr;
}

// configure(), with a watcher that counts every validation box, notes its
// text and presses its OK, until the dialog has ended.
int configureCountingBoxes(InitExitFn initExit, const std::string& identity, Boxes& boxes,
                           const std::function<void(HWND)>& drive) {
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (HWND box = visibleBox()) {
        boxes.open = true;
        char msg[128] = {};
        if (HWND text = GetDlgItem(box, 0xFFFF)) GetWindowTextA(text, msg, sizeof msg);
        boxes.texts += std::string(msg) + "\n";
        ++boxes.count;
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(25);
        boxes.open = false;
      }
      Sleep(25);
    }
  });
  int rc = configure(initExit, identity, drive);
  done = true;
  watcher.join();
  return rc;
}

// Waits (at most 30 s) until `count` boxes were shown and closed.
bool waitForBoxes(const Boxes& boxes, int count) {
  for (int i = 0; i < 1200; ++i) {
    if (boxes.count >= count && !boxes.open) return true;
    Sleep(25);
  }
  return false;
}

std::string decrypt(const std::string& text) {
  char* out = nullptr;
  int len = 0;
  int rc = ZEP_Decrypt(text.c_str(), static_cast<int>(text.size()), &out, &len);
  std::string s = rc == 0 && out ? std::string(out, static_cast<size_t>(len))
                                 : "<failed " + std::to_string(rc) + ">";
  ZEP_Free(out);
  return s;
}

// The files the test makes in its directory.
const char* const kTestFiles[] = {"identity.ini", "QVNENV_TST", "default.key"};

void removeTestFiles(const std::string& dir) {
  for (const char* name : kTestFiles) DeleteFileA((dir + "\\" + name).c_str());
}

// A directory of the test's own, emptied of what an earlier run left.
std::string tempDir() {
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  std::string dir = std::string(base) + "qvnconf_test_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  removeTestFiles(dir);
  return dir;
}

// The host's identity file for instance TST of level V610.
std::string writeIdentity(const std::string& dir) {
  std::string identity = dir + "\\identity.ini";
  std::FILE* f = std::fopen(identity.c_str(), "w");
  std::fputs("[Identity]\nZorTask=TST\nZorVers=V610\n", f);
  std::fclose(f);
  return identity;
}

void checkControls(HWND dlg) {
  char caption[128] = {};
  GetWindowTextA(dlg, caption, sizeof caption);
  CHECK_EQ(std::string(caption), std::string(kCaption));
  for (const qvn::conf::EditControl& c : qvn::conf::kEditControls) {
    HWND edit = GetDlgItem(dlg, c.id);
    CHECK(edit != nullptr);
    LONG style = GetWindowLongA(edit, GWL_STYLE);
    CHECK(((style & ES_UPPERCASE) != 0) == c.upperCase);
    CHECK(((style & ES_NUMBER) != 0) == c.digitsOnly);
    CHECK(((style & ES_READONLY) != 0) == c.readOnly);
    CHECK(((style & ES_PASSWORD) != 0) == c.masked);
    CHECK((style & ES_AUTOHSCROLL) != 0);
    if (c.limit != 0)
      CHECK(static_cast<size_t>(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0)) == c.limit);
  }
  CHECK((GetWindowLongA(GetDlgItem(dlg, IDC_PASSWORD_RADIO), GWL_STYLE) & WS_GROUP) != 0);
  CHECK((GetWindowLongA(GetDlgItem(dlg, IDC_PASSWORDFILE_RADIO), GWL_STYLE) & WS_GROUP) != 0);
  // Tab order: the first control takes the focus, the identifier comes last.
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  CHECK(first == GetDlgItem(dlg, IDC_HOST0));
  CHECK(GetNextDlgTabItem(dlg, first, TRUE) == GetDlgItem(dlg, IDC_IDENTIFIER));
  CHECK(GetNextDlgTabItem(dlg, GetDlgItem(dlg, IDC_USERID), FALSE) ==
        GetDlgItem(dlg, IDC_PASSWORD_RADIO));
}

int show(InitExitFn initExit) {
  std::string dir = tempDir();
  std::string identity = writeIdentity(dir);
  store("SAPHOST1", "sapprd01");
  store("SAPHOST2", "sapprd02");
  store("SAPSYSTEMNUMBER2", "01");
  store("SAPGATEWAY1", "sapprd01");
  store("SAPGATEWAYSERVICE", "3300");
  store("SAPCLIENT", "100");
  store("SAPUSER", "VANTOR_AGENT");
  store("SAPPASSWORD", "FILE(C:\\Program Files (x86)\\Kelto\\qvn.pwd)");
  store("SAPTRACE", "1");
  int rc = configure(initExit, identity, [](HWND dlg) {
    std::printf("dialog shown\n");
    std::fflush(stdout);
    for (int i = 0; i < 1200 && GetFileAttributesA("close-dialog") == INVALID_FILE_ATTRIBUTES; ++i)
      Sleep(50);
    press(dlg, IDCANCEL);
  });
  std::printf("InitExit returned %d\n", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: qvnconf_wine_test <dll> [show]\n");
    return 100;
  }
  HMODULE dll = LoadLibraryA(argv[1]);
  if (!dll) {
    std::printf("cannot load %s: %lu\n", argv[1], GetLastError());
    return 100;
  }
  auto initExit =
      reinterpret_cast<InitExitFn>(reinterpret_cast<void*>(GetProcAddress(dll, "InitExit")));
  if (!initExit) {
    std::printf("no export InitExit\n");
    return 100;
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnell\\QVN\\V610\\TST");
  std::string dir = tempDir();
  SetEnvironmentVariableA("KEYFILE_DIR", dir.c_str());
  _putenv_s("KEYFILE_DIR", dir.c_str());
  if (argc > 2 && std::string(argv[2]) == "show") return show(initExit);
  char start[MAX_PATH] = {};
  GetCurrentDirectoryA(sizeof start, start);
  const std::string base = start;
  SetCurrentDirectoryA(dir.c_str());
  CHECK(qvn::fw::ZepCreateKey("default", false) == ZEP_OK);

  std::string identity = writeIdentity(dir);

  // Removal: the 22 values go, the key's other values stay.
  store("SAPUSER", "OLD");
  store("SAPLOGONGROUP", "PUBLIC");
  store("OTHER", "kept");
  CHECK(initExit(1, identity.c_str()) == 0);
  CHECK_EQ(value("SAPUSER"), std::string("<none>"));
  CHECK_EQ(value("SAPLOGONGROUP"), std::string("<none>"));
  CHECK_EQ(value("OTHER"), std::string("kept"));
  int missing = initExit(1, (dir + "\\no-such-file.ini").c_str());
  CHECK(missing == ERROR_FILE_NOT_FOUND || missing == ENOENT);

  // Closing the dialog: nothing is written.
  store("SAPUSER", "KEEPME");
  store("SAPSYSTEMNUMBER2", "7");
  int rc = configure(initExit, identity, [](HWND dlg) {
    checkControls(dlg);
    CHECK_EQ(controlText(dlg, IDC_IDENTIFIER), std::string("TST"));
    CHECK_EQ(controlText(dlg, IDC_USERID), std::string("KEEPME"));
    CHECK_EQ(controlText(dlg, IDC_SYSNR1), std::string("7"));
    type(dlg, IDC_USERID, "changed");
    PostMessageA(dlg, WM_CLOSE, 0, 0);  // closing the window cancels
  });
  CHECK(rc == 1);
  CHECK_EQ(value("SAPUSER"), std::string("KEEPME"));
  CHECK_EQ(value("SAPSYSTEMNAME"), std::string("<none>"));
  CHECK(GetFileAttributesA((dir + "\\QVNENV_TST").c_str()) == INVALID_FILE_ATTRIBUTES);

  // OK after typing: upper-case and digit fields, the proposals on leaving a
  // host and a system number, the password encrypted.
  rc = configure(initExit, identity, [](HWND dlg) {
    type(dlg, IDC_HOST0, "sapwin01");
    focusControl(dlg, IDC_HOST1);  // leaves the primary host
    CHECK_EQ(controlText(dlg, IDC_GATEWAY0), std::string("sapwin01"));
    focusControl(dlg, IDC_SYSNR1);
    focusControl(dlg, IDC_SYSNR2);  // leaves alternate 1's system number "7"
    CHECK_EQ(controlText(dlg, IDC_SERVICE1), std::string("3307"));
    type(dlg, IDC_CLIENT, "1a2b3c4");
    type(dlg, IDC_USERID, "monitor_user_long");
    type(dlg, IDC_LANGUAGE, "de");
    type(dlg, IDC_PASSWORD, "Pw(x86) 1");
    SendDlgItemMessageA(dlg, IDC_RFCTRACE, BM_CLICK, 0, 0);
    press(dlg, IDOK);
  });
  CHECK(rc == 0);
  CHECK_EQ(value("SAPSYSTEMNAME"), std::string("TST"));
  CHECK_EQ(value("SAPHOST1"), std::string("sapwin01"));
  CHECK_EQ(value("SAPGATEWAY1"), std::string("sapwin01"));
  CHECK_EQ(value("SAPSYSTEMNUMBER"), std::string("00"));
  CHECK_EQ(value("SAPSYSTEMNUMBER2"), std::string("7"));
  CHECK_EQ(value("SAPGATEWAYSERVICE2"), std::string("3307"));
  CHECK_EQ(value("SAPCLIENT"), std::string("123"));
  CHECK_EQ(value("SAPUSER"), std::string("MONITOR_USER"));
  CHECK_EQ(value("SAPLANGUAGE"), std::string("DE"));
  CHECK_EQ(value("SAPTRACE"), std::string("1"));
  CHECK_EQ(value("OTHER"), std::string("kept"));
  std::string stored = value("SAPPASSWORD");
  CHECK(stored.rfind(qvn::conf::kPasswordTag, 0) == 0);
  // The whole plain text, not a part of it: two letters turn up in an
  // encrypted text by chance about once in a hundred runs.
  CHECK(stored.find("Pw(x86) 1") == std::string::npos);
  CHECK_EQ(decrypt(stored), std::string("Pw(x86) 1"));
  char marker[64] = {};
  GetPrivateProfileStringA("System Information", "SAPSYSTEMNAME", "", marker, sizeof marker,
                           (dir + "\\QVNENV_TST").c_str());
  CHECK_EQ(std::string(marker), std::string("TST"));

  // The password loads decrypted; a password file replaces it.
  rc = configure(initExit, identity, [](HWND dlg) {
    CHECK_EQ(controlText(dlg, IDC_PASSWORD), std::string("Pw(x86) 1"));
    click(dlg, IDC_PASSWORDFILE_RADIO);
    type(dlg, IDC_PASSWORDFILE, "C:\\Program Files (x86)\\Kelto\\qvn.pwd");
    CHECK(!IsWindowEnabled(GetDlgItem(dlg, IDC_PASSWORD)));
    CHECK(IsDlgButtonChecked(dlg, IDC_PASSWORD_RADIO) == BST_UNCHECKED);
    press(dlg, IDOK);
  });
  CHECK(rc == 0);
  CHECK_EQ(value("SAPPASSWORD"), std::string("FILE(C:\\Program Files (x86)\\Kelto\\qvn.pwd)"));
  CHECK_EQ(value("SAPTRACE"), std::string("1"));

  // A loaded user ID over its limit: OK shows the limit and keeps the dialog.
  store("SAPUSER", "THIRTEENCHARS");
  rc = configure(initExit, identity, [](HWND dlg) {
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    HWND box = waitForWindow("qvnconf");
    CHECK(box != nullptr);
    if (box) {
      HWND text = GetDlgItem(box, 0xFFFF);
      char msg[128] = {};
      if (text) GetWindowTextA(text, msg, sizeof msg);
      CHECK_EQ(std::string(msg), std::string("Please enter no more than 12 characters."));
      PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep(50);
    CHECK(IsWindowVisible(dlg));
    type(dlg, IDC_USERID, "SHORT");
    press(dlg, IDOK);
  });
  CHECK(rc == 0);
  CHECK_EQ(value("SAPUSER"), std::string("SHORT"));

  // A host loaded far over its limit of 64. Escape, or a click on Cancel
  // (which takes the focus from the host first), closes without a box;
  // leaving the field shows the box once, and so does a click on OK.
  store("SAPHOST1", std::string(519, 'h'));
  const std::string limitBox = "Please enter no more than 64 characters.\n";
  {
    Boxes boxes;
    rc = configureCountingBoxes(initExit, identity, boxes, [](HWND dlg) {
      PostMessageA(GetDlgItem(dlg, IDC_HOST0), WM_KEYDOWN, VK_ESCAPE, 0);
    });
    CHECK(rc == 1);
    CHECK(boxes.count == 0);
  }
  {
    Boxes boxes;
    rc = configureCountingBoxes(initExit, identity, boxes, [](HWND dlg) {
      PostMessageA(GetDlgItem(dlg, IDCANCEL), BM_CLICK, 0, 0);
    });
    CHECK(rc == 1);
    CHECK(boxes.count == 0);
  }
  {
    Boxes boxes;
    rc = configureCountingBoxes(initExit, identity, boxes, [&boxes](HWND dlg) {
      PostMessageA(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dlg, IDC_HOST1)), TRUE);
      CHECK(waitForBoxes(boxes, 1));
      PostMessageA(GetDlgItem(dlg, IDCANCEL), BM_CLICK, 0, 0);
    });
    CHECK(rc == 1);
    CHECK(boxes.count == 1);
    CHECK_EQ(boxes.texts, limitBox);
  }
  {
    Boxes boxes;
    rc = configureCountingBoxes(initExit, identity, boxes, [&boxes](HWND dlg) {
      PostMessageA(GetDlgItem(dlg, IDOK), BM_CLICK, 0, 0);
      CHECK(waitForBoxes(boxes, 1));
      CHECK(IsWindowVisible(dlg));
      type(dlg, IDC_HOST0, "sapok01");
      press(dlg, IDOK);
    });
    CHECK(rc == 0);
    CHECK(boxes.count == 1);
    CHECK_EQ(boxes.texts, limitBox);
    CHECK_EQ(value("SAPHOST1"), std::string("sapok01"));
  }

  // A text that the Linux side encrypted (qvnkey, with this key) decrypts here.
  std::string cross = dir + "\\cross";
  CreateDirectoryA(cross.c_str(), nullptr);
  std::FILE* k = std::fopen((cross + "\\default.key").c_str(), "wb");
  std::fputs("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n", k);
  std::fclose(k);
  _putenv_s("KEYFILE_DIR", cross.c_str());
  CHECK_EQ(decrypt("{AES256:keyfile:a}ml8yTXogxdXUTjZe65VtwitPdONayFMhiDkqdfG2n9xLrknW+7RGNwQ="),
           std::string("Cross(x86) pw"));
  DeleteFileA((cross + "\\default.key").c_str());
  RemoveDirectoryA(cross.c_str());

  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Varnell\\QVN\\V610\\TST");
  SetCurrentDirectoryA(base.c_str());
  removeTestFiles(dir);
  RemoveDirectoryA(dir.c_str());
  std::printf("%s: %d failed checks\n", g_failures ? "FAILED" : "PASSED", g_failures);
  return g_failures;
}
