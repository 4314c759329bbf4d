/*
 * Passes the command line straight to qvn_xa_main, whose result becomes the exit status.
 */
#include "qvn_xa.h"

int main(int argc, char** argv) { return qvn_xa_main(argc, argv); }
