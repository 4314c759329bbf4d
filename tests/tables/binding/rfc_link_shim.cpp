// The RFC layer names the program through a block-scope extern declared
// inside an unnamed namespace, which leaves an undefined symbol in the
// library as it stands. Until that is corrected there, the table tests that
// link the RFC layer supply the symbol under its mangled name.
#include <errno.h>

extern "C" char* qvn_tables_test_program_name __asm__("_ZN12_GLOBAL__N_129program_invocation_short_nameE");
char* qvn_tables_test_program_name = program_invocation_short_name;
