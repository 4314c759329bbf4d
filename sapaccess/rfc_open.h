// The RFC connection of the process: one per process, opened from the
// environment, verified before each reuse.
#pragma once

#include "saprfc.h"

// The connection record: 594 bytes of NUL-terminated character fields. The
// first nine fields are also sent to SAP, blank-padded, as "ORQ_LOGON".
struct rfcopen_parms {
  char sysname[7];       // SAPSYSTEMNAME, " " when not set
  char host[65];         // application server of the current attempt
  char sysnrc[3];        // system number of the current attempt, as text
  char gateway[65];      // gateway host of the current attempt
  char gatewaysvc[33];   // gateway service of the current attempt
  char client[4];        // three digits
  char language[3];      // after every open: the 1-character SAP language key
  char tracec[2];        // SAPTRACE, one character
  char closerfcc[2];     // SAPCLOSERFC, one character
  char logongroup[100];  // empty: application-server mode
  char msgserver[65];
  char msgservice[65];
  char routestring[80];
  char r3name[100];  // routestring followed by sysname (logon-group mode)
};
static_assert(sizeof(rfcopen_parms) == 594, "rfcopen_parms is a 594-byte record");

// The process's connection (0 when none), its record, and the close-after-use
// switch (SAPCLOSERFC). Rfchandle and Rfcparms are used under the SAP-call
// lock (orq_sap_call_lock()) whenever the agent has more than one thread.
extern RFC_HANDLE Rfchandle;
extern rfcopen_parms Rfcparms;
extern int CloseRfc;
// The library environment handed to RfcEnvironment: {rfc_error, none}.
extern RFC_ENV Rfcerror;

// Closes Rfchandle (an exception the library raises while closing is
// ignored) and sets it to 0. In the agent, under the SAP-call lock.
void rfc_close_connection();

// 0 when *handle holds a verified connection, -300 otherwise. Callers pass
// &Rfchandle and &Rfcparms.
int rfc_open(RFC_HANDLE* handle, rfcopen_parms* parms);

// One connection attempt; type 1 logon group, 2 application server. Writes
// the new handle into *handle on success only; always returns 0.
int rfc_get_connection(RFC_HANDLE* handle, rfcopen_parms* parms, const char* user,
                       const char* password, int sysnr, int type);

// Installs the question "has a stop been asked for?" (non-zero: yes), or
// none (nullptr, the default). Once it answers yes, rfc_open makes no further
// connection attempt (in application-server mode, no further host or pass)
// and fails with -300. The agent sets it; the utilities do not.
void rfc_set_stop_check(int (*check)());

// Installs where the reason is told when no password can be had (a password
// file that is missing, unreadable, too long or readable by others; an
// encrypted password whose key is missing or wrong, with KEYFILE_DIR), or
// none (nullptr, the default). The reason is always an error line of the
// trace as well; it never holds the password. A failed decryption is told
// twice: its error line, then the key's error and KEYFILE_DIR (in the trace
// a line of its own under flag 0x80). The utilities tell it on standard
// error; the agent does not.
void rfc_set_password_problem_teller(void (*tell)(const char* text));

// Reads SAPLOGONGROUP (and, when it is set, SAPMSGSERVER, SAPMSGSERVICE and
// SAPROUTESTRING) into the record.
void rfc_get_logon_grp_params(rfcopen_parms* parms);

// Replaces a 2-letter language code (exact case) with its 1-character SAP key;
// an unknown code becomes "E". `language` holds at least 3 bytes.
void adjust_language(char* language);

// Initialises the RFC library (RfcInit); run once.
void myRfcInit();

// Strips characters up to code 32 from both ends of `text` (at most `length`
// bytes are looked at) and traces the text before and after.
void rfc_string_trim(char* text, int length);

// The password used when SAPPASSWORD is not set: the environment variable
// QVNDEFAULTPASSWORD when set, else the value given to
// rfc_set_default_password. It goes through the same password forms as
// SAPPASSWORD (plain, "{AES256:keyfile:a}..." encrypted, "FILE(<path>)").
// Empty by default: no password is built into the program.
// The text returned stays valid until this thread's next call.
const char* rfc_default_password();
void rfc_set_default_password(const char* password);
