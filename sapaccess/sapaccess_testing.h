// For tests only: puts every once-per-process state of the SAP access library
// back to its start (closing an open connection first), so that one test
// program can run many "processes" one after another. Never called by the
// agent or the utilities.
#pragma once

void qvn_sapaccess_reset_for_tests();

// The password forms of the logon ("FILE(<path>)", the encrypted form, a plain
// password cut at "("), resolved in place in a buffer of 256 bytes; false when
// the form fails the open. For the fuzz targets.
bool qvn_password_form_for_tests(char* password);

// Reads the application servers' host table from the SAPHOST*, SAPGATEWAY*,
// SAPSYSTEMNUMBER* and SAPGATEWAYSERVICE* settings. For the fuzz targets.
void qvn_host_table_for_tests();
