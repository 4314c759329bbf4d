// Deliveries a client session has yet to send. A delivery holds a share of
// the request's row memory, so while it waits here the request's next sample
// cannot write in place and takes memory of its own: what a slow client costs
// the agent is the row memory of the deliveries queued for it. The queue is
// bounded by that and by a count; past either bound the oldest deliveries go
// (counted), and the newest always stays, so a sample larger than the bound
// still reaches a client that keeps up.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "framework.h"

namespace qvn::fwcore {

class DeliveryQueue {
 public:
  DeliveryQueue(size_t maxCount, size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // The row memory `d` keeps from being reused while it is held.
  static size_t HeldBytes(const Delivery& d) {
    if (d.data) return d.data.capacity();
    return static_cast<size_t>(d.rowCount) * static_cast<size_t>(d.rowSize);
  }

  void Push(Delivery d) {
    bytes_ += HeldBytes(d);
    queue_.push_back(std::move(d));
    while (queue_.size() > 1 && (queue_.size() > maxCount_ || bytes_ > maxBytes_)) {
      bytes_ -= HeldBytes(queue_.front());
      queue_.pop_front();
      ++dropped_;
    }
  }
  // Takes the oldest delivery; false when there is none.
  bool Pop(Delivery* d) {
    if (queue_.empty()) return false;
    bytes_ -= HeldBytes(queue_.front());
    *d = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  size_t size() const { return queue_.size(); }
  size_t bytes() const { return bytes_; }
  size_t dropped() const { return dropped_; }

 private:
  size_t maxCount_;
  size_t maxBytes_;
  std::deque<Delivery> queue_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

}  // namespace qvn::fwcore
