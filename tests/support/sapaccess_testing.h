// Test seams of the SAP access library (library qvn_sapaccess_testing, linked
// only into test programs, benchmarks and fuzz targets).
#pragma once

// Puts every once-per-process state of the SAP access library back to its
// start (closing an open connection first, and opening the row cursor again
// after a close for good), so that one test program can run many "processes"
// one after another.
void qvn_sapaccess_reset_for_tests();

// The password forms of the logon ("FILE(<path>)", the encrypted form, a plain
// password cut at "("), resolved in place in a buffer of 256 bytes; false when
// the form fails the open. For the fuzz targets.
bool qvn_password_form_for_tests(char* password);

// Reads the application servers' host table from the SAPHOST*, SAPGATEWAY*,
// SAPSYSTEMNUMBER* and SAPGATEWAYSERVICE* settings. For the fuzz targets.
void qvn_host_table_for_tests();
