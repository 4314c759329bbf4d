// qvnr3exe: runs a job, an ABAP report, a transaction, a dialog or a function
// module on the SAP system through "/VANTOR/ORQ_EXECUTE", writes the lines
// SAP returns to standard output or a file, and exits with SAP's return code.
//
//   qvnr3exe J(jobname) W(Y) R(STDOUT) L(system,host,number,...)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qvnr3cmd.h"
#include "qvnr3parms.h"
#include "qvnr3start.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trc{"qvnr3exe", "main"};

constexpr const char* kFunction = "/VANTOR/ORQ_EXECUTE";
constexpr int kLineSize = 256;
// The exit status of a run whose lines could not all be written to standard
// output: whoever reads them must not take a cut answer for a whole one.
constexpr int kLinesLost = 254;

// Tells that result lines could not be kept where they were to go, the
// result file or standard output (the run itself goes on: the action in SAP
// has been made).
void reportOutputError(const char* where, const char* what) {
  const char* reason = std::strerror(errno);
  std::fprintf(stderr, "qvnr3exe: %s %s: %s; the result lines are not kept there\n", what, where,
               reason);
  std::fflush(stderr);
  const std::string text = std::string(what) + " " + where + ": " + reason;
  logmsg("000", "E", "qvnr3exe: ", text.c_str());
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
  bool stdoutFailed = false;
  if (report[0] != '\0' && !toStdout) {
    out = std::fopen(report, "w");
    if (!out) reportOutputError(report, "cannot create");
  }

  char line[kLineSize];
  for (;;) {
    std::memset(line, 0, sizeof line);
    const int rc = orq_execute(kFunction, line, kLineSize, f.field('J'), f.field('A'), f.field('T'),
                               f.field('M'), f.field('F'), f.field('V'), f.field('D'), f.field('W'),
                               f.field('E'), f.field('I'), f.field('C'), f.field('Z'), f.field('R'),
                               f.field('S'), retcode);
    if (rc != 0) break;
    line[kLineSize - 1] = '\0';
    if (out && !fileFailed && (std::fputs(line, out) == EOF || std::fputc('\n', out) == EOF)) {
      fileFailed = true;
      reportOutputError(report, "cannot write");
    }
    if (toStdout && !stdoutFailed &&
        (std::fputs(line, stdout) == EOF || std::fputc('\n', stdout) == EOF)) {
      stdoutFailed = true;
      reportOutputError("standard output", "cannot write");
    }
  }
  if (out && std::fclose(out) != 0 && !fileFailed) reportOutputError(report, "cannot write");
  // Standard output into a file or a pipe is buffered: a full disk shows only
  // when the last lines are flushed.
  if (toStdout && !stdoutFailed && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    stdoutFailed = true;
    reportOutputError("standard output", "cannot write");
  }

  const int status = ExitStatusOf(retcode);
  logmsg("036", "L", retcode);
  return stdoutFailed ? kLinesLost : status;
}

}  // namespace

int main(int argc, char** argv) { return UtilityMain(Utility::Execute, &trc, argc, argv, run); }
