// The client port served in-process on a free port (QVN_FW_PORT=0), its
// token file in the test's scratch directory, for tests that talk to its
// sessions through RawConn. Stopped, and its settings taken back, when it
// goes: declare it after the harness, so that no session outlives the
// framework state it reads.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>

#include "client_auth.h"
#include "scheduler.h"
#include "scratch_dir.h"

class InProcessPort {
 public:
  explicit InProcessPort(const qvn::testing::ScratchDir& dir) : tokenFile_(dir.file("token")) {
    ::setenv("QVN_FW_PORT", "0", 1);
    ::setenv("QVN_FW_TOKENFILE", tokenFile_.c_str(), 1);
  }
  ~InProcessPort() {
    if (server_) server_->stop();
    scheduler_.stop();
    ::unsetenv("QVN_FW_PORT");
    ::unsetenv("QVN_FW_TOKENFILE");
  }
  InProcessPort(const InProcessPort&) = delete;
  InProcessPort& operator=(const InProcessPort&) = delete;

  // Opens the port (with `seams` in place of what it asks of the system) and
  // reads its token; false with *error.
  bool Start(std::string* error, qvn::fwcore::ServerSeams seams = {}) {
    server_ = std::make_unique<qvn::fwcore::Server>(&scheduler_, std::move(seams));
    return server_->start(error) && qvn::fwcore::ReadTokenFile(tokenFile_, &token_, error);
  }
  bool started() const { return server_ != nullptr; }
  int port() const { return server_->port(); }
  const std::string& token() const { return token_; }

 private:
  std::string tokenFile_;
  qvn::fwcore::Scheduler scheduler_{2};
  std::unique_ptr<qvn::fwcore::Server> server_;
  std::string token_;
};
