// The password service over the framework's crypto services (ZEP_*).
#pragma once

#include "seams.h"

namespace qvn::conf {

class ZepPasswordService : public PasswordService {
 public:
  int decrypt(const std::string& text, std::string& out) override;
  int encrypt(const std::string& text, std::string& out) override;
};

}  // namespace qvn::conf
