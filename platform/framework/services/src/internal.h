// Pieces shared by the log, the trace and the operator-message sink.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fwoutput.h"
#include "osk_time.h"

namespace qvn::fw::detail {

using qvn::fw::FileLimits;
using qvn::fw::LineTarget;

// Observers of a stream of records. Notify runs them on the calling thread
// without holding any lock; Remove waits until a running call has ended.
template <class Rec>
class ObserverList {
 public:
  using Fn = std::function<void(const Rec&)>;

  int Add(Fn fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> lk(mu_);
    e->id = nextId_++;
    list_.push_back(e);
    return e->id;
  }

  void Remove(int id) {
    std::unique_lock<std::mutex> lk(mu_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if ((*it)->id == id) {
        auto e = *it;
        e->removed = true;
        list_.erase(it);
        cv_.wait(lk, [&] { return e->inflight == 0; });
        return;
      }
    }
  }

  void Notify(const Rec& rec) {
    std::vector<std::shared_ptr<Entry>> snap;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (list_.empty()) return;
      for (auto& e : list_) {
        ++e->inflight;
        snap.push_back(e);
      }
    }
    for (auto& e : snap) {
      bool run;
      {
        std::lock_guard<std::mutex> lk(mu_);
        run = !e->removed;
      }
      if (run) e->fn(rec);
      {
        std::lock_guard<std::mutex> lk(mu_);
        --e->inflight;
      }
      cv_.notify_all();
    }
  }

 private:
  struct Entry {
    int id = 0;
    Fn fn;
    int inflight = 0;
    bool removed = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> list_;
  int nextId_ = 1;
};

// The last `capacity` records with their sequence numbers. Once full, a new
// record is copied over the oldest in place: its strings keep their buffers,
// so a steady flow of records allocates next to nothing and holds no memory
// one record took for longer than the record is kept.
template <class Rec>
class RecentRing {
 public:
  explicit RecentRing(std::size_t capacity) : capacity_(capacity) {}
  // Caller holds the owning sink's lock.
  void Push(const Rec& rec) {
    if (capacity_ == 0) return;
    if (ring_.size() < capacity_) {
      ring_.push_back(rec);
      return;
    }
    ring_[oldest_] = rec;
    oldest_ = (oldest_ + 1) % capacity_;
  }
  std::vector<Rec> Since(std::uint64_t afterSeq, std::size_t max) const {
    std::vector<Rec> out;
    for (std::size_t i = 0; i < ring_.size() && out.size() < max; ++i) {
      const Rec& r = ring_[(oldest_ + i) % ring_.size()];
      if (r.seq > afterSeq) out.push_back(r);
    }
    return out;
  }

 private:
  std::size_t capacity_;
  std::vector<Rec> ring_;
  std::size_t oldest_ = 0;  // where the next record goes once the ring is full
};

// One stream of records (log entries, trace lines, operator messages): the
// lock that orders sequence numbers, the ring and the file, the recent
// records, where their lines go, and who watches them.
template <class Rec>
struct RecordSink {
  explicit RecordSink(std::size_t keep) : recent(keep) {}
  std::mutex mu;
  std::uint64_t seq = 0;
  RecentRing<Rec> recent;
  LineTarget target;
  ObserverList<Rec> observers;
  std::once_flag configured;

  // Stamps one record with the time and the next sequence number, keeps it,
  // writes `line(record, time)` and tells the observers (outside the lock).
  // Time, sequence number and file order agree: all are taken under the lock.
  template <class Line>
  void Emit(Rec rec, Line&& line) {
    {
      std::lock_guard<std::mutex> lk(mu);
      const auto now = Now();
      rec.timestamp = FormatTimeStamp(now);
      rec.seq = ++seq;
      recent.Push(rec);
      target.Write(line(rec, now));
    }
    observers.Notify(rec);
  }

  std::vector<Rec> Since(std::uint64_t afterSeq, std::size_t max) {
    std::lock_guard<std::mutex> lk(mu);
    return recent.Since(afterSeq, max);
  }
};

// `text` with control characters (other than tab) written as \xNN, so a
// line of a file stays one line and carries no terminal controls.
std::string EscapeControls(std::string_view text);

// Linux thread id of the calling thread.
unsigned long ThreadId();

// printf into a std::string.
std::string VFormat(const char* format, va_list ap);

// Re-read the environment settings of one service (osv1.cpp calls all three).
void ReloadTraceSettings();
void ReloadLogSettings();
void ReloadMessageSettings();

}  // namespace qvn::fw::detail
