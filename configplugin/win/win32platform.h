// The plug-in's seams over the Win32 API: the registry (64-bit view), the
// message box, the host queries, the modal logon settings dialog from the
// plug-in's resources, and the RFC trace viewer.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "dlgconfigr3.h"
#include "seams.h"

namespace qvn::conf {

class Win32Registry : public RegistrySeam {
 public:
  bool queryValue(const std::string& path, const std::string& name, std::size_t maxBytes,
                  std::string& data) override;
  void setStringValue(const std::string& path, const std::string& name,
                      const std::string& text) override;
  void deleteValue(const std::string& path, const std::string& name) override;
};

class Win32MessageBox : public MessageBoxSeam {
 public:
  void showError(const std::string& text) override;
};

class Win32Host : public HostSeam {
 public:
  std::string hostName() override;
  std::string currentDirectory() override;
};

// Dialog template 133 of `module`, shown modally with no owner window.
class Win32DialogRunner : public DialogRunner {
 public:
  explicit Win32DialogRunner(HINSTANCE module) : module_(module) {}
  bool runModal(InstanceSettings& settings) override;

 private:
  HINSTANCE module_;
};

// The controls of one open dialog window.
class Win32DialogView : public DialogView {
 public:
  explicit Win32DialogView(HWND dialog) : dialog_(dialog) {}
  std::string text(int id) override;
  void setText(int id, const std::string& text) override;
  void setLimit(int id, std::size_t limit) override;
  bool isChecked(int id) override;
  void setChecked(int id, bool checked) override;
  void enable(int id, bool enabled) override;
  void focus(int id) override;
  int focusTarget() override;
  void showValidationMessage(const std::string& text) override;
  void end(bool ok) override;

 private:
  HWND dialog_;
};

// "View RFC Trace": opens the newest RFC trace file of the system directory in
// the text editor, without changing the process's current directory.
void ViewRfcTrace();

}  // namespace qvn::conf
