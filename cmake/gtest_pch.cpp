// The translation unit that builds the shared precompiled headers
// (cmake/qvn.cmake: qvn_gtest_pch for the test programs, qvn_lib_pch for the libraries).
