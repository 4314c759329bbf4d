// Refusals of one kind, logged so that whatever repeats them (a flood of
// connections at the client port, a history store refused at every sample)
// cannot flood the log: the first as it happens, those that follow within
// the interval as one line with their count once the interval has passed
// (at the next Note or Flush). `Clock` is the clock the caller's times come
// from.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "framework.h"
#include "plosk_log.h"

namespace qvn::fwcore {

template <class Clock>
class RateBoundLog {
 public:
  using TimePoint = typename Clock::time_point;
  using Interval = std::chrono::milliseconds;

  RateBoundLog(const char* id, std::string text) : id_(id), text_(std::move(text)) {}

  void Note(TimePoint now, Interval interval) {
    Flush(now, interval, false);
    if (!quiet_) {
      ++count_;
      return;
    }
    PLOSK_insert_log(id_, text_.c_str(), kFrameworkOrigin);
    quiet_ = false;
    since_ = now;
  }
  // Logs the count when the interval is over (or when `force`). Callers'
  // times may come a little out of order (a refusal noted at its own time,
  // the flush with the older time its thread woke at), so a time before the
  // last line counts as the interval being over only when it lies a whole
  // interval before it: then the clock was set back, and the count is not
  // held back for as long as it was. A time just before it is no reason to
  // log again.
  void Flush(TimePoint now, Interval interval, bool force) {
    if (quiet_ || (!force && !Over(now, interval))) return;
    if (count_ == 0) {
      quiet_ = true;
      return;
    }
    const auto seconds = std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(std::max(now - since_, {})).count());
    PLOSK_insert_log(id_,
                     (text_ + " (" + std::to_string(count_) + " more in the last " +
                      std::to_string(seconds) + " seconds)")
                         .c_str(),
                     kFrameworkOrigin);
    count_ = 0;
    since_ = now;
  }
  // When Flush has something to log, or max().
  TimePoint Due(Interval interval) const { return quiet_ ? TimePoint::max() : since_ + interval; }
  // Nothing logged within the interval, nothing counted.
  bool Quiet() const { return quiet_; }

 private:
  bool Over(TimePoint now, Interval interval) const {
    return now >= since_ ? now - since_ >= interval : since_ - now >= interval;
  }

  const char* id_;
  std::string text_;
  bool quiet_ = true;  // nothing logged within the interval
  TimePoint since_{};
  size_t count_ = 0;
};

}  // namespace qvn::fwcore
