// qvnr3exe: runs a job, an ABAP report, a transaction, a dialog or a function
// module on the SAP system through "/VANTOR/ORQ_EXECUTE", writes the lines
// SAP returns to standard output or a file, and exits with SAP's return code.
//
//   qvnr3exe J(jobname) W(Y) R(STDOUT) L(system,host,number,...)
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qvnr3cmd.h"
#include "qvnr3parms.h"
#include "qvnr3start.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trc{"qvnr3exe", "main"};

constexpr const char* kFunction = "/VANTOR/ORQ_EXECUTE";
constexpr int kLineSize = 256;

// Tells that result lines could not be kept in the file (the run itself goes
// on: the action in SAP is what the exit status reports).
void reportFileError(const char* path, const char* what) {
  const char* reason = std::strerror(errno);
  std::fprintf(stderr, "qvnr3exe: %s %s: %s; the result lines are not kept there\n", what, path, reason);
  logmsg("000", "E", "qvnr3exe: ", what, " the result file: ", reason);
}

int run(int argc, char** argv) {
  UtilityFields f(kExecuteParameters);
  if (!ReadCommandLine(argc, argv, "qvnr3exe", LogonTarget::ProcessAndFramework, f)) return 12;
  ApplyExecuteDefaults(f);

  char retcode[5] = "0012";
  const char* report = f.field('R');
  const bool toStdout = std::strcmp(report, "STDOUT") == 0;
  FILE* out = nullptr;
  bool fileFailed = false;
  if (report[0] != '\0' && !toStdout) {
    out = std::fopen(report, "w");
    if (!out) reportFileError(report, "cannot create");
  }

  char line[kLineSize];
  for (;;) {
    std::memset(line, 0, sizeof line);
    const int rc = orq_execute(kFunction, line, kLineSize, f.field('J'), f.field('A'), f.field('T'), f.field('M'),
                               f.field('F'), f.field('V'), f.field('D'), f.field('W'), f.field('E'), f.field('I'),
                               f.field('C'), f.field('Z'), f.field('R'), f.field('S'), retcode);
    if (rc != 0) break;
    line[kLineSize - 1] = '\0';
    if (out && !fileFailed && (std::fputs(line, out) == EOF || std::fputc('\n', out) == EOF)) {
      fileFailed = true;
      reportFileError(report, "cannot write");
    }
    if (toStdout) {
      std::fputs(line, stdout);
      std::fputc('\n', stdout);
    }
  }
  if (out && std::fclose(out) != 0 && !fileFailed) reportFileError(report, "cannot write");
  if (toStdout) std::fflush(stdout);

  const int status = ExitStatusOf(retcode);
  logmsg("036", "L", retcode);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return UtilityMain(Utility::Execute, &trc, argc, argv, run); }
