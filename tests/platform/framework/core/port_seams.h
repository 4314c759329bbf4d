// Stand-ins for what the client port asks of the system, shared by its tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "scheduler.h"

// A session's write to its client that throws std::bad_alloc the first time
// and then writes: the answer's first line fails as anything a session does
// may when memory runs out, once the command has set up what it needs.
inline qvn::fwcore::ServerSeams::Send FirstWriteThrows() {
  auto writes = std::make_shared<std::atomic<int>>(0);
  return [writes](int fd, const void* data, size_t size, int flags) -> long {
    if (writes->fetch_add(1) == 0) throw std::bad_alloc();
    return ::send(fd, data, size, flags);
  };
}
