// vn_xa: moves the SAP settings of one agent instance between the framework's
// configuration stream and the instance's own files, removes an instance's
// temporary file and names instances.
//
//   vn_xa -p [MSN]  read a stream on standard input, write the instance files,
//                   then run the framework's configuration command
//   vn_xa -g [MSN]  print the instance's temporary file as a stream
//   vn_xa -r MSN    delete the instance's temporary file
//   vn_xa -i MSN    print the instance name of a managed-system name
//
// Exit status: 0 done, 1 usage, 2 refused MSN or instance name, 3 removal
// failed, 4 stream or temporary file unusable, 6 directory, file or section
// problem, otherwise the configuration command's exit code (255 when it
// could not be run).
#pragma once

#include <cstdio>

#include "jfo_config.h"

// Product code: part of the file names, last argument of the command.
inline constexpr const char* PC = "vn";

// Command line and instance naming (qvn_xa.cpp).
int qvn_xa_main(int argc, char** argv);
void usage();
bool getInstanceName(const char* msn, JFO::String& instanceName);
int doGetInstance(const char* msn);
int doRemoveInstance(const char* msn);
bool generateFileName(const JFO::String& instanceName, JFO::String& tmpFile, JFO::String& dplyFile);
bool getConfigGetCommand(const JFO::String& productCode, JFO::String& command, const char* tmpFile,
                         const JFO::String& instanceName);
int runConfigCommand(const JFO::String& command);

// True for a name made only of letters, digits and "_.:@+" (or empty): such a
// name stays inside the configuration directory and is one word of a command.
bool isSafeInstanceName(const JFO::String& name);

// Writes "Error line(<number>): <message>" to standard error and, under trace
// flag 0x80 of `unit`, the message as a trace line carrying that number.
struct TRC1_BLOCK;
void errorLine(TRC1_BLOCK* unit, int number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Instance files and the configuration stream (qvn_xa_stream.cpp).
bool readStdIn(JFO::String& text);
int dumpConfig(FILE* tmpFile, FILE* dplyFile, JFO::InstanceConfig* instance,
               JFO::String& instanceName);
int doConfigPut(const char* msn);
int doConfigGet(const char* msn);

// The stream text with the value of every sap_password line replaced by
// asterisks, for the trace.
JFO::String maskPassword(const JFO::String& stream);
