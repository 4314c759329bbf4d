/*
 * saprfc.h - our RFC library layer.
 *
 * The agent and the utilities reach SAP only through the functions below.
 * They talk to an application server (or to the simulated system `sapsim`)
 * over a small binary protocol of our own on TCP (see wire.h).
 *
 * Conventions the callers rely on:
 *  - RFC_HANDLE 0 means "no connection"; RfcIsValidHandle returns 0 for a
 *    usable handle and non-zero otherwise (also when the peer went away).
 *  - Parameter and table arrays end with an entry whose name is NULL (or
 *    whose nlen is 0). Any of the arrays passed to RfcCallReceive may be NULL.
 *  - RFC_PARAMETER.type / RFC_TABLE.type hold either an elementary type
 *    (TYPC_CHAR, TYPC_INT) or a handle from RfcInstallStructure. Handles are
 *    always >= RFC_FIRST_TYPEHANDLE and never collide with elementary types.
 *  - Rows travel packed (fields back to back, sum of the field widths). For a
 *    table or importing parameter whose type is an installed structure the
 *    library lays each field out at its aligned offset (each INT on a 4-byte
 *    boundary) inside the caller's row length; for a table without one
 *    (type TYPC_CHAR / 0) the row bytes are copied as they come, cut or
 *    zero-filled to the row length.
 *  - RfcCallReceive returns RFC_OK, RFC_FAILURE, RFC_EXCEPTION or
 *    RFC_SYS_EXCEPTION. For RFC_EXCEPTION and RFC_SYS_EXCEPTION the exception
 *    name is written through `exception`; the text it points to lives as long
 *    as the process (it stays valid after RfcClose). For other results
 *    *exception is left untouched, and it is never set to NULL.
 *  - Failures the library raises "inside" a call surface as a C++ exception
 *    of type RfcLibraryException (RfcOpenEx, RfcCallReceive, RfcSetCodePage,
 *    ItCpyLine, RfcClose). A fatal library error calls the error handler
 *    registered with RfcEnvironment (which is expected not to return; if it
 *    does, the call fails with RFC_FAILURE).
 *  - RfcLastError reports the last error of the calling thread.
 *  - No password is ever written to a trace or log by this library.
 *
 * Environment:
 *  - QVN_RFC_TIMEOUT  seconds (may be fractional) that one call, open or
 *                     connect may wait for the peer; default 30.
 *  - RFC_TRACE_DIR    directory of the trace files written with TRACE=1
 *                     (default: the current directory).
 */
#ifndef QVN_SAPRFC_H
#define QVN_SAPRFC_H

#include <stddef.h>

#ifdef __cplusplus
#include <stdexcept>
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int RFC_HANDLE;
#define RFC_HANDLE_NULL 0u

typedef unsigned int RFC_TYPEHANDLE;
typedef int RFC_INT;
typedef char RFC_CHAR;

/* Elementary types. */
#define TYPC_CHAR 0u
#define TYPC_INT 8u
/* Installed structures get handles from here on. */
#define RFC_FIRST_TYPEHANDLE 100u

/* Results of RfcCallReceive and of most other calls. */
typedef enum { RFC_OK = 0, RFC_FAILURE = 1, RFC_EXCEPTION = 2, RFC_SYS_EXCEPTION = 3 } RFC_RC;

/* One exporting or importing parameter. */
typedef struct {
  const char* name;    /* NULL ends the array */
  unsigned nlen;       /* length of name */
  RFC_TYPEHANDLE type; /* TYPC_CHAR, TYPC_INT or an installed structure */
  unsigned leng;       /* bytes at addr */
  void* addr;
} RFC_PARAMETER;

/* Internal tables. */
typedef struct qvn_itab* ITAB_H;

#define RFC_ITMODE_BYREFERENCE 0
#define RFC_ITMODE_BYVALUE 1
#define RFC_ITMODE_KEEPALIVE 2

/* One table of a call; the library fills ithandle's rows with the result. */
typedef struct {
  const char* name; /* NULL ends the array */
  unsigned nlen;
  RFC_TYPEHANDLE type; /* 0 (raw rows) or an installed structure */
  unsigned leng;       /* row length of ithandle */
  ITAB_H ithandle;
  int itmode;
  int newitab;
} RFC_TABLE;

/* One field of a structure handed to RfcInstallStructure. */
typedef struct {
  const char* name;
  RFC_TYPEHANDLE type; /* TYPC_CHAR or TYPC_INT */
  unsigned length;     /* bytes; INT fields are 4 */
  unsigned decimals;
} RFC_TYPE_ELEMENT;

/* Error handler: called with the error text on a fatal library error. */
typedef void (*RFC_ERROR_HANDLER)(char* text);
typedef void* (*RFC_ALLOCATE)(void* old, size_t size);

typedef struct {
  RFC_ERROR_HANDLER errorhandler;
  RFC_ALLOCATE allocate; /* not used by this library; may be NULL */
} RFC_ENV;

/* Last error (RfcLastError). */
typedef struct {
  char key[33];
  char status[128];
  char message[256];
  char intstat[128];
} RFC_ERROR_INFO;

/* Error groups of RFC_ERROR_INFO_EX.group. */
#define RFC_ERROR_GROUP_NONE 0
#define RFC_ERROR_GROUP_PROGRAM 101
#define RFC_ERROR_GROUP_COMMUNICATION 102
#define RFC_ERROR_GROUP_LOGON_FAILURE 103
#define RFC_ERROR_GROUP_SYSTEM_FAILURE 104

/* Error of a failed RfcOpenEx. */
typedef struct {
  int group;
  char key[33];
  char message[513];
} RFC_ERROR_INFO_EX;

/* Attributes of an open connection (RfcGetAttributes); all texts are
 * NUL-terminated. */
typedef struct {
  char dest[65];
  char own_host[101];
  char partner_host[101];
  char systnr[3];
  char sysid[9];
  char client[4];
  char user[13];
  char language[3];
  char trace;
  char own_codepage[5];
  char partner_codepage[5];
  char rfc_role; /* 'C' client */
  char own_type; /* 'E' external program */
  char own_rel[5];
  char partner_type; /* '3' ABAP system */
  char partner_rel[5];
  char kernel_rel[5];
  char cpic_convid[9];
  char pcs[2];
  char real_partner_codepage[5];
  char route_string[80];
  char logon_group[100];
} RFC_ATTRIBUTES;

/* Statistics of a connection (RfcStatistic). */
typedef struct {
  int statistic;
  double data_rcv, dsum_rcv, sum_rcv;
  double data_snd, sum_snd, dsum_snd;
  double sum_rexe, sum_exe;
  double sum_call, dsum_call;
  double sum_wtime, dsum_wtime;
  double sum_rtime, dsum_rtime;
  double calls;
  char ip[64];
  char rip[64];
  char dest[65];
  char rdest[65];
  char progname[129];
  char funcname[31];
  char userid[13];
  char rfc_caller[65];
  char rfc_cclient[4];
  char start[32];
  char rfc_tid[25];
  char conv_id[9];
} RFC_STATISTIC;

/* Library set-up. */
void RfcInit(void);
void RfcEnvironment(RFC_ENV* env);

/* Connections. */
RFC_HANDLE RfcOpenEx(const char* connect_param, RFC_ERROR_INFO_EX* error_info);
int RfcIsValidHandle(RFC_HANDLE handle);
RFC_RC RfcCallReceive(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting,
                      RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception);
void RfcClose(RFC_HANDLE handle);
void RfcAbort(RFC_HANDLE handle, const char* text);
int RfcGetAttributes(RFC_HANDLE handle, RFC_ATTRIBUTES* attributes);
RFC_RC RfcSetCodePage(RFC_HANDLE handle, const char* codepage);
int RfcStatistic(RFC_HANDLE handle, RFC_STATISTIC* statistic);

/* Errors and version. */
int RfcLastError(RFC_ERROR_INFO* info);
int RfcGetPatchLevel(int* release, int* patchlevel, int* patchnumber);

/* Structures. */
RFC_RC RfcInstallStructure(const char* name, RFC_TYPE_ELEMENT* elements, unsigned entries,
                           RFC_TYPEHANDLE* handle);

/* Internal tables; row numbers count from 1. */
ITAB_H ItCreate(const char* name, unsigned leng, unsigned occu, unsigned memo);
unsigned ItFill(ITAB_H table);
unsigned ItLeng(ITAB_H table);
int ItCpyLine(ITAB_H table, unsigned line, void* dest);
void* ItAppLine(ITAB_H table);
void* ItInsLine(ITAB_H table, unsigned line);
void* ItGetLine(ITAB_H table, unsigned line);
int ItPutLine(ITAB_H table, unsigned line, const void* src);
int ItFree(ITAB_H table);
int ItDelete(ITAB_H table);

#ifdef __cplusplus
} /* extern "C" */

/* Raised by the library inside RfcOpenEx, RfcCallReceive, RfcSetCodePage,
 * ItCpyLine and RfcClose when the peer orders a library exception; callers
 * catch it and count it as a failed call. */
struct RfcLibraryException : std::runtime_error {
  explicit RfcLibraryException(const std::string& what) : std::runtime_error(what) {}
};
#endif

#endif /* QVN_SAPRFC_H */
