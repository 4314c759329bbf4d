// The translation unit that builds the test programs' shared precompiled header
// (cmake/qvn.cmake, qvn_gtest_pch).
