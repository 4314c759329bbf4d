// qvnr3nfy: sends one SAPoffice mail through "/VANTOR/ORQ_NOTIFY" and exits
// with SAP's return code. A recipient or message text that names a readable
// file sends the file's lines instead (recipient list, mail body).
//
//   qvnr3nfy R(JSMITH) T(Job failed) M(mailbody.txt) L(system,host,number,...)
#include "qvnr3cmd.h"
#include "qvnr3parms.h"
#include "qvnr3start.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trc{"qvnr3nfy", "main"};

constexpr const char* kFunction = "/VANTOR/ORQ_NOTIFY";

int run(int argc, char** argv) {
  UtilityFields f(kNotifyParameters);
  if (!ReadCommandLine(argc, argv, "qvnr3nfy", LogonTarget::Process, f)) return 12;

  char retcode[5] = "0012";
  // Failures of the call are reported by orq_notify itself and leave the
  // return code at 0012: the exit status follows the return code alone.
  orq_notify(kFunction, f.field('R'), f.field('U'), f.field('M'), f.field('E'), f.field('N'),
             f.field('T'), f.field('S'), f.field('P'), f.field('C'), f.field('A'), f.field('O'),
             retcode);

  const int status = ExitStatusOf(retcode);
  logmsg("036", "L", retcode);
  if (status == 0)
    logmsg("236", "T", "Return code ", retcode, " - ", "All mail sent");
  else if (status == 4)
    logmsg("236", "E", "Return code ", retcode, " - ", "Some mail was not sent");
  else
    logmsg("236", "E", "Return code ", retcode, " - ", "Error occurred");
  return status;
}

}  // namespace

int main(int argc, char** argv) { return UtilityMain(Utility::Notify, &trc, argc, argv, run); }
