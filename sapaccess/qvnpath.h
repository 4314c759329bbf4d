// File names built by the agent and the utilities on either system.
#pragma once

#include <string>

// The directory separator of the system the program is built for.
#ifdef _WIN32
inline constexpr char qvn_dir_separator = '\\';
#else
inline constexpr char qvn_dir_separator = '/';
#endif

// `name` inside `directory`: the two joined by the directory separator.
inline std::string qvn_path_join(const std::string& directory, const std::string& name) {
  return directory + qvn_dir_separator + name;
}
