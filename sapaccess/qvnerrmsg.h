// Error logging of failed SAP calls.
#pragma once

// The exception name of the last function-module call; " " when none. Every
// caller of RfcCallReceive passes &Rexception; errmsg prints it and sets it
// back to " ".
extern char* Rexception;
// Sets Rexception to " ".
void reset_Rexception();

// Logs a failed SAP call: the RFC library's last-error snapshot as "E" lines
// numbered by `code` and operator message 001. `function` names the failed
// function module or step; `parameter` is the first argument of the failed
// call (" " when none); only its first word is shown. Null texts count as
// empty. The caller's texts are never changed.
void errmsg(int code, const char* function, const char* parameter);

// The error handler handed to the RFC library: logs the error with code -911
// and ends the process with exit code -911.
[[noreturn]] void rfc_error(char* text);

// Ends the process at once with exit code `code` after its trace and log
// lines have been written and the files that must not outlive it (the client
// port's token, qvn::fw::RemoveAtFatalExit) are removed: standard streams are
// flushed, then the process
// ends without running static destructors or exit handlers, which other
// threads of a running agent may still be using (a joinable global thread
// object would otherwise abort the process instead of ending it with `code`).
[[noreturn]] void qvn_fatal_exit(int code);
