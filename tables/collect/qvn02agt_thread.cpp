// The alert collector's thread and its pause (see internal/alert_state.h).
// Nothing else belongs in this unit: a test program that links its own
// versions of both leaves it out.
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/alert_state.h"

namespace qvn::alerts::detail {

void StartCollectorThread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
  }
}

bool PauseCollector(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}

}  // namespace qvn::alerts::detail
