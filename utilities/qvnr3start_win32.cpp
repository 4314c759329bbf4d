// The start of the utilities on Windows: GXCRTE_DIR and KEYFILE_DIR from the
// install defaults in the registry, and for qvnr3exe the SAP user and
// password from the credentials file in the current directory, all into the
// process environment before the command line is read.
#include <cstdlib>

#include "prologue.h"
#include "qvnr3start.h"
#include "trc1.h"

namespace {

class CrtEnvironment : public qvn::win::ProcessEnvironment {
 public:
  const char* Get(const char* name) override { return std::getenv(name); }
  // The C runtime passes the change on to the process environment; an empty
  // value removes the variable.
  void Set(const char* name, const std::string& value) override { _putenv_s(name, value.c_str()); }
};

class UtilityTrace : public qvn::win::PrologueTrace {
 public:
  explicit UtilityTrace(TRC1_BLOCK* trc) : trc_(trc) {}
  void Line(unsigned flag, const std::string& text) override {
    if (trc_ != nullptr && (TRC1_Flags(trc_) & flag))
      TRC1_Printf(trc_, TRC1_POS, "%s", text.c_str());
  }

 private:
  TRC1_BLOCK* trc_;
};

}  // namespace

void RunStartPrologue(Utility utility, TRC1_BLOCK* trc) {
  CrtEnvironment environment;
  UtilityTrace trace(trc);
  qvn::win::RunUtilityPrologue(qvn::win::SystemRegistry(), environment, trace,
                               utility == Utility::Execute);
}
