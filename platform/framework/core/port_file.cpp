// The port file: the number of the port the agent listens on, for clients
// that were not told it.
#include <string>

#include "fwoutput.h"
#include "server_internal.h"

namespace qvn::fwcore {

// Writes the port number to `path` through a new file of a unique name in the
// same directory, renamed over it: a reader never sees half a file, and no
// name fixed in advance, where another user could have planted a link, is
// ever opened. Not in a directory where anyone could swap it for their own.
bool WritePortFile(const std::string& path, int port, std::string* error) {
  const std::string text = std::to_string(port) + "\n";
  // The owner's and the group's, as the agent's other files.
  return qvn::fw::ReplaceFileInDirectory(
      path, 0640, [&](int fd) { return qvn::fw::WriteAll(fd, text); }, error);
}

}  // namespace qvn::fwcore
