// Files the agent reads from outside: opened without ever blocking on a FIFO
// or a device. Only a regular file is accepted; anything else is refused with
// a message that says so.
#pragma once

#include <cstdio>
#include <string>

namespace qvn::fw {

// A read-only descriptor of `path`, or -1 with *error ("<path>: ...") when it
// cannot be opened or is not a regular file. A refused FIFO, device or
// directory is also written to the framework log (FWK1030E), since callers
// may only say that the file could not be read.
int OpenInputFile(const std::string& path, std::string* error);

// The same as a stdio stream (mode "r"); null with *error.
std::FILE* OpenInputStream(const std::string& path, std::string* error);

// The whole of the file (at most `maxBytes`); false with *error.
bool ReadInputFile(const std::string& path, std::string* contents, std::string* error,
                   std::size_t maxBytes = 64u << 20);

// For a secret read from `fd` (a key or password file): true when others
// than its owner (group or anyone) may read it, after writing to the
// framework log (FWK1031E) "<path>: <what> readable by others; refused
// (chmod 600 it)". Such a file is not used, as ssh refuses such keys. On
// Windows the file's ACL says who may read it: never refused there.
bool RefusedAsOpenToOthers(int fd, const std::string& path, const char* what);

// The directory of the running program (without a trailing separator), or ""
// when the system does not tell it.
std::string ProgramDirectory();

}  // namespace qvn::fw
