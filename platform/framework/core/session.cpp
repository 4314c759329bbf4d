// A client session: the thread of one connection whose client has proved the
// token, which reads its one command and answers it with lines (the protocol
// is described in server.cpp), and the joining of finished sessions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_internal.h"
#include "delivery_queue.h"
#include "framework.h"
#include "fwoutput.h"
#include "hex.h"
#include "history_store.h"
#include "osk.h"
#include "osv1.h"
#include "plosk_log.h"
#include "qvn_socket.h"
#include "server_internal.h"
#include "trc1.h"
#include "tunms.h"

namespace qvn::fwcore {

namespace {

// One line of text with control characters made visible, so a value can
// never break the line protocol.
std::string OneLine(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (c < 0x20 && c != '\t')
      out += '?';
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The agent's own lines never show the SAP password; should one slip through,
// the plain value of SAPPASSWORD (and of the default password setting) is
// blotted out before a line leaves the agent.
std::string Redact(std::string text) {
  for (const char* variable : {"SAPPASSWORD", "QVNDEFAULTPASSWORD"}) {
    const char* pw = OSV1_GetEnv(variable);
    if (pw == nullptr) continue;
    const std::string secret = pw;
    if (secret.size() < 3 || secret.rfind("{AES256", 0) == 0 || secret.rfind("FILE(", 0) == 0)
      continue;
    static constexpr char kMask[] = "*********";
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + sizeof kMask - 1))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

// Deliveries that a connection waits for, with a channel to wake its poll.
struct Inbox {
  explicit Inbox(size_t maxBytes) : queue(kMaxQueued, maxBytes) {}
  std::mutex mu;
  DeliveryQueue queue;
  int samplesDone = 0;
  int samplesCancelled = 0;
  WakeChannel wake;
  void Wake() { wake.Wake(); }
  void Drain() { wake.Drain(); }
};

// Queues the deliveries of a request (only its pushes when pushesOnly) for a
// connection; a client too slow to keep up loses the oldest, counted.
Watcher QueueInto(std::shared_ptr<Inbox> inbox, bool pushesOnly) {
  return [inbox = std::move(inbox), pushesOnly](const Delivery& d) {
    if (pushesOnly && d.kind != DeliveryKind::Push) return;
    std::lock_guard<std::mutex> lk(inbox->mu);
    inbox->queue.Push(d);
    inbox->Wake();
  };
}

// The watcher and the own request of a command, let go of however the
// command ends: one that ends by an exception leaves no watcher queueing rows
// for no one and no request open that no one closes.
class CommandHold {
 public:
  CommandHold() = default;
  CommandHold(const CommandHold&) = delete;
  CommandHold& operator=(const CommandHold&) = delete;
  ~CommandHold() { Release(); }

  void Own(unsigned handle) { request_ = handle; }
  void Watch(int watcher) {
    watcher_ = watcher;
    watching_ = true;
  }
  // Removes the watcher, then closes the request.
  void Release() noexcept {
    try {
      if (std::exchange(watching_, false)) Framework::instance().removeWatcher(watcher_);
      if (request_ != 0) Framework::instance().close(std::exchange(request_, 0u));
    } catch (...) {
    }
  }

 private:
  unsigned request_ = 0;
  int watcher_ = 0;
  bool watching_ = false;
};

// The answer side of one connection.
class Session {
 public:
  // `pending` is what the client sent after its token; `release` gives the
  // session's place up; `send` writes to the client (Seams::send).
  Session(int fd, int stopFd, Scheduler* scheduler, const PortRules& rules, std::string pending,
          std::function<void()> release, const ServerSeams::Send& send)
      : fd_(fd),
        stopFd_(stopFd),
        scheduler_(scheduler),
        rules_(rules),
        pending_(std::move(pending)),
        release_(std::move(release)),
        send_(send) {}

  // Serves the client's command. Whatever it throws ends the session, not the
  // agent.
  void Run();

 private:
  // Room for `n` more bytes of the answer; what was gathered leaves first
  // when they would not fit. nullptr once the session is broken.
  char* Room(size_t n) {
    if (out_.empty()) out_.resize(kSendPiece);
    if (outUsed_ + n > out_.size()) {
      if (!Flush()) return nullptr;
      if (n > out_.size()) out_.resize(n);  // a row longer than a piece
    }
    char* p = out_.data() + outUsed_;
    outUsed_ += n;
    return p;
  }
  // Gathers one line; it leaves with the next Flush (or when the piece is full).
  bool Line(std::string_view line) {
    char* p = Room(line.size() + 1);
    if (p == nullptr) return false;
    std::memcpy(p, line.data(), line.size());
    p[line.size()] = '\n';
    return true;
  }
  bool Send(std::string_view line) { return Line(line) && Flush(); }
  // Writes what was gathered.
  bool Flush() {
    const char* p = out_.data();
    size_t left = outUsed_;
    outUsed_ = 0;
    if (broken_) return false;
    // Each write must leave within the send timeout, and a stop of the agent
    // ends the wait: a client that does not read cannot hold the agent.
    const auto deadline = Scheduler::Clock::now() + std::chrono::milliseconds(rules_.sendTimeoutMs);
    while (left > 0) {
      const long w = send_(fd_, p, left, sock::kNoSignal | kDontWait);
      const int error = w < 0 ? sock::lastError() : 0;
      if (w < 0 && sock::interrupted(error)) continue;
      if (w < 0 && sock::wouldBlock(error)) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Scheduler::Clock::now());
        PollFd pf[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        const int r =
            wait.count() > 0 ? sock::pollSockets(pf, 2, static_cast<int>(wait.count())) : 0;
        if (r < 0 && sock::interrupted(sock::lastError())) continue;
        if (r > 0 && !(pf[1].revents & POLLIN) && (pf[0].revents & POLLOUT)) continue;
        if (r == 0) {
          PLOSK_insert_log(
              "FWK1022W", "client session ended: the client read no answer within the send timeout",
              kFrameworkOrigin);
        }
        broken_ = true;
        return false;
      }
      if (w <= 0) {
        broken_ = true;
        return false;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Text(const std::string& t) { return Send("TEXT " + OneLine(Redact(t))); }
  // Whether the agent stops (the port's stop channel is raised).
  bool Stopping() {
    PollFd p[1] = {{stopFd_, POLLIN, 0}};
    return sock::pollSockets(p, 1, 0) > 0 && (p[0].revents & POLLIN);
  }
  // The last line of an answer. The session's place is given up before it
  // leaves: a client that has read it may at once start the next session.
  void Err(const std::string& e) {
    PLOSK_insert_log("FWK1020E", ("client command refused: " + OneLine(e)).c_str(),
                     kFrameworkOrigin);
    release_();
    Send("ERR " + OneLine(e));
    answered_ = true;
  }
  void End() {
    release_();
    Send("END");
    answered_ = true;
  }
  // The newest `max` of `entries` (oldest first), a TEXT line each as
  // `text` makes it, then END.
  template <class Entries, class TextOf>
  void SendNewest(const Entries& entries, long long max, TextOf&& text) {
    const size_t from = entries.size() > static_cast<size_t>(max)
                            ? entries.size() - static_cast<size_t>(max)
                            : 0;
    for (size_t i = from; i < entries.size(); ++i) Text(text(entries[i]));
    End();
  }
  // Ends a session whose command threw: logged, and the client told unless
  // the last line of its answer had left. Throws nothing in turn.
  void Fail(const char* what) noexcept;

  void ServeCommand();

  // The next line, within `seconds`.
  bool ReadCommand(std::string* line, int seconds = 30);
  // Waits until the inbox has news, the agent stops, the client hangs up or
  // the deadline passes. false when the wait should end the command.
  bool Wait(Inbox& inbox, Scheduler::Clock::time_point deadline, bool* timedOut);
  void SendColumns(const std::string& table);
  void SendDelivery(const Delivery& d);
  void SendRaised(unsigned handle);

  void CmdReport(const std::vector<std::string>& args);
  void CmdOpen(const std::vector<std::string>& args);
  void CmdWatch(const std::vector<std::string>& args);
  void CmdHistory(const std::vector<std::string>& args);
  void CmdTrace(const std::vector<std::string>& args);

  int fd_;
  int stopFd_;
  Scheduler* scheduler_;
  const PortRules& rules_;
  bool broken_ = false;
  std::vector<char> out_;  // the answer's lines not yet written (kSendPiece, once needed)
  size_t outUsed_ = 0;
  std::string pending_;  // bytes received after the last line
  std::function<void()> release_;
  const ServerSeams::Send& send_;
  bool answered_ = false;  // the last line of the answer ("END", "ERR ...") has been sent
};

bool Session::ReadCommand(std::string* line, int seconds) {
  line->clear();
  if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
    *line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
  }
  line->swap(pending_);
  pending_.clear();
  const auto deadline = Scheduler::Clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Scheduler::Clock::now());
    if (left.count() <= 0) return false;
    PollFd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = sock::pollSockets(p, 2, static_cast<int>(left.count()));
    if (r < 0 && sock::interrupted(sock::lastError())) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) return false;
    const long n = sock::recvSome(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      const int error = sock::lastError();
      if (sock::interrupted(error) || sock::wouldBlock(error)) continue;
    }
    if (n <= 0) return !line->empty();
    for (long i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        pending_.assign(buf + i + 1, static_cast<size_t>(n - i - 1));
        return true;
      }
      line->push_back(buf[i]);
    }
    if (line->size() > kMaxCommand) {
      Err("command longer than 65536 bytes");
      return false;
    }
  }
}

bool Session::Wait(Inbox& inbox, Scheduler::Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  while (true) {
    int timeout = -1;
    if (deadline != Scheduler::Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Scheduler::Clock::now());
      if (left.count() <= 0) {
        *timedOut = true;
        return false;
      }
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    PollFd p[3] = {{inbox.wake.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int r = sock::pollSockets(p, 3, timeout);
    if (r < 0 && sock::interrupted(sock::lastError())) continue;
    if (r < 0) return false;
    if (p[1].revents & POLLIN) return false;
    if (p[2].revents & (POLLHUP | POLLERR | POLLIN)) {
      // Nothing is expected after the command: end of stream means the
      // client hung up; stray bytes are read and dropped.
      char junk[512];
      const long n = sock::recvSome(fd_, junk, sizeof junk, kDontWait);
      const int error = n < 0 ? sock::lastError() : 0;
      if (n == 0 || (n < 0 && !sock::wouldBlock(error) && !sock::interrupted(error))) {
        broken_ = true;
        return false;
      }
    }
    if (p[0].revents & POLLIN) {
      inbox.Drain();
      return true;
    }
    if (r == 0) {
      *timedOut = true;
      return false;
    }
  }
}

void Session::SendColumns(const std::string& table) {
  TableEntry t;
  if (!Framework::instance().table(table, &t)) return;
  Send("COLS " + t.table + " " + std::to_string(t.rowSize) + " " +
       std::to_string(t.columns.size()));
  for (const ColumnCopy& c : t.columns)
    Send("COL " + c.name + " " + std::to_string(c.offset) + " " + std::to_string(c.size) + " " +
         std::to_string(c.type));
}

void Session::SendDelivery(const Delivery& d) {
  const std::string head = "ROW " + std::to_string(d.handle) +
                           (d.kind == DeliveryKind::Push ? " P " : " S ") +
                           std::to_string(d.sampleNo) + " ";
  const size_t rowSize = static_cast<size_t>(d.rowSize);
  const size_t lineSize = head.size() + 2 * rowSize + 1;
  // Each line is written once, where it leaves from.
  for (int i = 0; i < d.rowCount; ++i) {
    char* p = Room(lineSize);
    if (p == nullptr) return;
    std::memcpy(p, head.data(), head.size());
    HexEncodeTo(d.row(i), rowSize, p + head.size());
    p[lineSize - 1] = '\n';
  }
}

void Session::SendRaised(unsigned handle) {
  SituationResult r;
  if (!Framework::instance().lastSituation(handle, &r)) return;
  Send("RAISED " + std::to_string(handle) + " " + std::to_string(r.sampleNo) + " " +
       std::to_string(r.raisedNodes.size()));
  for (const std::string& n : r.raisedNodes) Send("NODE " + OneLine(n));
}

// Reads "key=value" options; false with an error for a malformed number.
bool IntOption(const std::vector<std::pair<std::string, std::string>>& extra,
               const std::string& key, long long lo, long long hi, long long* value,
               std::string* error) {
  for (const auto& [k, v] : extra) {
    if (k != key) continue;
    long long n = 0;
    if (!ParseInteger(v.c_str(), &n) || n < lo || n > hi) {
      *error = key + "=" + v + ": expected a number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
      return false;
    }
    *value = n;
  }
  return true;
}

void Session::CmdReport(const std::vector<std::string>& args) {
  ParsedRequest req;
  std::string error;
  if (!ParseRequestTokens(args, {"samples", "timeout"}, &req, &error))
    return Err("report: " + error);
  long long samples = 1, timeout = 60;
  if (!IntOption(req.extra, "samples", 1, 1000, &samples, &error) ||
      !IntOption(req.extra, "timeout", 1, 3600, &timeout, &error))
    return Err("report: " + error);
  if (req.spec.name.empty()) req.spec.name = "client report";
  const unsigned h = Framework::instance().open(req.spec, &error);
  if (h == 0) return Err("report: " + error);
  CommandHold hold;
  hold.Own(h);
  // One sample at a time: the inbox holds no more than that sample's rows.
  auto inbox = std::make_shared<Inbox>(SIZE_MAX);
  hold.Watch(Framework::instance().addWatcher(h, "", QueueInto(inbox, false)));
  SendColumns(req.spec.table);
  bool ok = true;
  long long rows = 0;
  for (long long i = 0; i < samples && ok; ++i) {
    const auto due = Scheduler::Clock::now() + std::chrono::seconds(i == 0 ? 0 : req.spec.interval);
    const bool posted = scheduler_->post(
        [inbox, h] {
          Framework::instance().sample(h);
          std::lock_guard<std::mutex> lk(inbox->mu);
          ++inbox->samplesDone;
          inbox->Wake();
        },
        [inbox] {
          std::lock_guard<std::mutex> lk(inbox->mu);
          ++inbox->samplesCancelled;
          inbox->Wake();
        },
        due);
    if (!posted) {
      ok = false;
      Err("report: the agent is stopping");
      break;
    }
    const auto deadline = due + std::chrono::seconds(timeout);
    while (true) {
      // Each delivery is let go of once its lines are gathered, so the
      // request's next sample finds its rows free.
      Delivery d;
      bool taken = false;
      int done = 0, cancelled = 0;
      {
        std::lock_guard<std::mutex> lk(inbox->mu);
        taken = inbox->queue.Pop(&d);
        done = inbox->samplesDone;
        cancelled = inbox->samplesCancelled;
      }
      if (taken) {
        SendDelivery(d);
        rows += d.rowCount;
        continue;
      }
      if (done > i) {
        // The rows of this system's tables come from its subnodes, which the
        // agent registers once it has reached its SAP system: without one, an
        // empty answer would hide that nothing could be asked.
        if (i + 1 == samples && rows == 0 && Framework::instance().subnodes(true).empty()) {
          ok = false;
          Err("report: no rows: the agent has no subnodes; it registers them once it has "
              "reached its SAP system (its log says why it has not)");
          break;
        }
        if (req.spec.samptype == 1) SendRaised(h);
        break;
      }
      if (cancelled > 0) {
        ok = false;
        Err("report: the agent is stopping");
        break;
      }
      bool timedOut = false;
      if (!Flush() || !Wait(*inbox, deadline, &timedOut)) {
        ok = false;
        if (timedOut) Err("report: no sample within " + std::to_string(timeout) + " seconds");
        break;
      }
    }
  }
  hold.Release();
  if (ok) End();
}

void Session::CmdOpen(const std::vector<std::string>& args) {
  ParsedRequest req;
  std::string error;
  if (!ParseRequestTokens(args, {}, &req, &error)) return Err("open: " + error);
  if (req.spec.name.empty()) req.spec.name = "client request";
  const unsigned h = Framework::instance().open(req.spec, &error);
  if (h == 0) return Err("open: " + error);
  SchedulePeriodic(*scheduler_, h, req.spec.interval, Scheduler::Clock::now(), false);
  Text("opened request " + std::to_string(h));
  End();
}

void Session::CmdWatch(const std::vector<std::string>& args) {
  std::string table;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a.find('=') == std::string::npos && table.empty())
      table = a;
    else
      rest.push_back(a);
  }
  std::vector<std::pair<std::string, std::string>> opts;
  for (const std::string& a : rest) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return Err("watch: \"" + a + "\" is not key=value");
    const std::string k = a.substr(0, eq);
    if (k == "table") {
      table = a.substr(eq + 1);
      continue;
    }
    if (k != "count" && k != "timeout" && k != "handle")
      return Err("watch: unknown key \"" + k + "\"");
    opts.emplace_back(k, a.substr(eq + 1));
  }
  long long count = 0, timeout = 0, handle = 0;
  std::string error;
  if (!IntOption(opts, "count", 0, 1000000, &count, &error) ||
      !IntOption(opts, "timeout", 0, 86400, &timeout, &error) ||
      !IntOption(opts, "handle", 0, 0xffffffffLL, &handle, &error))
    return Err("watch: " + error);
  unsigned h = static_cast<unsigned>(handle);
  bool own = false;
  CommandHold hold;
  if (h != 0) {
    RequestInfo info;
    if (!Framework::instance().request(h, &info))
      return Err("watch: no open request " + std::to_string(h));
    table = info.spec.table;
  } else {
    if (table.empty()) return Err("watch: no table given");
    RequestSpec spec;
    spec.name = "client watch";
    spec.table = table;
    h = Framework::instance().open(spec, &error);
    if (h == 0) return Err("watch: " + error);
    own = true;
    hold.Own(h);
    RequestInfo info;
    if (Framework::instance().request(h, &info)) table = info.spec.table;
  }
  auto inbox = std::make_shared<Inbox>(rules_.watchQueueBytes);
  hold.Watch(Framework::instance().addWatcher(h, "", QueueInto(inbox, own)));
  Text("watching " + table + " through request " + std::to_string(h));
  SendColumns(table);
  const auto deadline = timeout > 0 ? Scheduler::Clock::now() + std::chrono::seconds(timeout)
                                    : Scheduler::Clock::time_point::max();
  long long rows = 0;
  bool timedOut = false;
  while (!broken_ && (count == 0 || rows < count)) {
    // One delivery at a time, let go of once its lines are gathered: no rows
    // are held while the session waits for the next sample, and what waits
    // in the inbox stays within its bound.
    Delivery d;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lk(inbox->mu);
      taken = inbox->queue.Pop(&d);
    }
    if (taken) {
      if (count > 0 && rows + d.rowCount > count) d.rowCount = static_cast<int>(count - rows);
      SendDelivery(d);
      rows += d.rowCount;
      continue;
    }
    if (!Flush() || !Wait(*inbox, deadline, &timedOut)) break;
  }
  hold.Release();
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(inbox->mu);
    dropped = inbox->queue.dropped();
  }
  if (dropped > 0) Text(std::to_string(dropped) + " deliveries dropped (client too slow)");
  if (timedOut)
    Text("watch ended after " + std::to_string(timeout) + " seconds, " + std::to_string(rows) +
         " rows");
  End();
}

void Session::CmdHistory(const std::vector<std::string>& args) {
  std::string table, store = "agent";
  long long max = 1000;
  std::vector<std::pair<std::string, std::string>> opts;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      if (!table.empty()) return Err("history: more than one table given");
      table = a;
      continue;
    }
    const std::string k = a.substr(0, eq), v = a.substr(eq + 1);
    if (k == "table")
      table = v;
    else if (k == "store")
      store = v;
    else if (k == "max")
      opts.emplace_back(k, v);
    else
      return Err("history: unknown key \"" + k + "\"");
  }
  std::string error;
  if (!IntOption(opts, "max", 1, 1000000, &max, &error)) return Err("history: " + error);
  if (store != "agent" && store != "central")
    return Err("history: store=" + store + ": expected agent or central");
  TableEntry t;
  if (table.empty()) return Err("history: no table given");
  if (!Framework::instance().table(table, &t))
    return Err("history: no table " + table + " is registered");
  HistoryRead read;
  std::string refusal;
  switch (Framework::instance().history().Read(
      store == "central" ? 2 : 1, t.table, t.rowSize, static_cast<size_t>(max),
      [this] { return Stopping(); }, &read, &refusal)) {
    case HistoryStores::Outcome::Stopped:
      return;  // a stop of the agent does not wait for a large store
    case HistoryStores::Outcome::Refused:
      return Err("history: " + refusal);
    case HistoryStores::Outcome::Read:
      break;
  }
  Text("store " + read.path + ": " + std::to_string(read.rows.size()) + " rows");
  if (read.tooLong > 0)
    Text(std::to_string(read.tooLong) + " lines longer than a row of " + t.table + " skipped");
  if (read.malformed > 0)
    Text(std::to_string(read.malformed) + " lines that are no row of " + t.table + " skipped");
  SendColumns(t.table);
  for (const HistoryRow& r : read.rows) {
    if (broken_) break;  // the client is gone or the agent stops
    Line("ROW " + std::to_string(r.handle) + " S " + std::to_string(r.sampleNo) + " " + r.hex);
  }
  End();
}

void Session::CmdTrace(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
      return Err("trace: \"" + a + "\" is not UNIT=MASK or spec=...");
    const std::string k = a.substr(0, eq), v = a.substr(eq + 1);
    if (k == "spec") {
      std::string error;
      if (!qvn::fw::SetTraceSpec(v, &error)) return Err("trace: " + error);
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long mask = std::strtoul(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || errno != 0 || mask > 0xffffffffUL)
      return Err("trace: \"" + v + "\" is not a flag mask (e.g. 0x1ff)");
    qvn::fw::SetTraceFlags(k, static_cast<unsigned>(mask));
  }
  Text("spec " + qvn::fw::TraceSpec());
  for (const auto& [unit, mask] : qvn::fw::TraceUnits()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    Text(unit + " " + buf);
  }
  End();
}

void Session::Run() {
  try {
    ServeCommand();
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("unknown exception");
  }
}

void Session::Fail(const char* what) noexcept {
  try {
    const std::string why = InternalErrorText(what);
    PLOSK_insert_log("FWK1027E", ("client session ended by an internal error: " + why).c_str(),
                     kFrameworkOrigin);
    release_();
    if (!answered_) Send("ERR internal error: " + why);
  } catch (...) {
  }
}

void Session::ServeCommand() {
  // The client has proved itself with its token (Server::Impl::Admit).
  std::string line;
  if (!ReadCommand(&line)) return;
  std::vector<std::string> tokens;
  std::string error;
  if (!SplitTokens(line, &tokens, &error)) return Err(error);
  if (tokens.empty()) return Err("empty command");
  const std::string cmd = tokens[0];
  const std::vector<std::string> args(tokens.begin() + 1, tokens.end());
  auto maxOption = [&](long long dflt, long long* max) {
    std::vector<std::pair<std::string, std::string>> opts;
    for (const std::string& a : args) {
      const size_t eq = a.find('=');
      if (eq == std::string::npos || a.substr(0, eq) != "max") {
        error = cmd + ": unexpected \"" + a + "\" (only max=N)";
        return false;
      }
      opts.emplace_back("max", a.substr(eq + 1));
    }
    *max = dflt;
    if (!IntOption(opts, "max", 1, 100000, max, &error)) {
      error = cmd + ": " + error;
      return false;
    }
    return true;
  };
  Framework& fw = Framework::instance();
  long long max = 0;
  if (cmd == "ping") {
    Text("agent " + fw.names().nodeName());
    End();
  } else if (cmd == "subnodes") {
    if (!args.empty()) return Err("subnodes: takes no arguments");
    const AgentNames names = fw.names();
    Text("agent " + names.nodeName() + " product " + names.product);
    for (const SubnodeEntry& n : fw.subnodes(false)) {
      std::string aff;
      for (const std::string& a : n.affinities) aff += (aff.empty() ? "" : ",") + a;
      Text("subnode " + n.name + " product=" + n.product + " version=" + n.version +
           " affinities=" + aff + (n.sent ? "" : " (not sent)"));
    }
    End();
  } else if (cmd == "tables") {
    if (!args.empty()) return Err("tables: takes no arguments");
    for (const TableEntry& t : fw.tables())
      Text(t.table + " application=" + t.application + " columns=" +
           std::to_string(t.columns.size()) + " rowsize=" + std::to_string(t.rowSize));
    End();
  } else if (cmd == "columns") {
    if (args.size() != 1) return Err("columns: expected one table name");
    if (!fw.table(args[0], nullptr)) return Err("columns: no table " + args[0] + " is registered");
    SendColumns(args[0]);
    End();
  } else if (cmd == "requests") {
    for (const RequestInfo& r : fw.requests())
      Text(std::to_string(r.handle) + " " + r.spec.table + " name=\"" + r.spec.name +
           "\" samptype=" + std::to_string(r.spec.samptype) + " sit=\"" + r.spec.sitname +
           "\" hist=" + std::to_string(r.spec.historyType) + " interval=" +
           std::to_string(r.spec.interval) + " samples=" + std::to_string(r.samples));
    End();
  } else if (cmd == "situations") {
    if (!maxOption(50, &max)) return Err(error);
    for (const SituationResult& r : fw.situations(static_cast<size_t>(max))) {
      std::string nodes;
      for (const std::string& n : r.raisedNodes) nodes += (nodes.empty() ? "" : ",") + n;
      Text(r.timestamp + " request " + std::to_string(r.handle) + " " + r.table + " sit=\"" +
           r.sitname + "\" " +
           (r.kind == DeliveryKind::Push ? "push" : "sample " + std::to_string(r.sampleNo)) +
           " raised=" + std::to_string(r.raisedNodes.size()) +
           (nodes.empty() ? "" : " nodes=" + nodes));
    }
    End();
  } else if (cmd == "report") {
    CmdReport(args);
  } else if (cmd == "open") {
    CmdOpen(args);
  } else if (cmd == "close") {
    long long h = 0;
    if (args.size() != 1 || !ParseInteger(args[0].c_str(), &h) || h <= 0 || h > 0xffffffffLL)
      return Err("close: expected one request handle");
    if (!fw.close(static_cast<unsigned>(h))) return Err("close: no open request " + args[0]);
    Text("closed request " + args[0]);
    End();
  } else if (cmd == "watch") {
    CmdWatch(args);
  } else if (cmd == "history") {
    CmdHistory(args);
  } else if (cmd == "log") {
    if (!maxOption(100, &max)) return Err(error);
    SendNewest(qvn::fw::RecentLog(0, 100000), max, [](const auto& e) {
      return e.timestamp + " " + e.id + " " + e.origin + ": " + e.text;
    });
  } else if (cmd == "messages") {
    if (!maxOption(100, &max)) return Err(error);
    SendNewest(qvn::fw::RecentMessages(0, 100000), max,
               [](const auto& m) { return m.timestamp + " " + m.id + " " + m.text; });
  } else if (cmd == "tracelines") {
    if (!maxOption(200, &max)) return Err(error);
    SendNewest(qvn::fw::RecentTrace(0, 100000), max, [](const auto& r) {
      return r.timestamp + " " + r.unit + (r.operation.empty() ? "" : "." + r.operation) + " " +
             r.text;
    });
  } else if (cmd == "trace") {
    CmdTrace(args);
  } else if (cmd == "stop") {
    if (!args.empty()) return Err("stop: takes no arguments");
    Text("stopping");
    End();
    OSK_Shutdown(1);
  } else {
    Err("unknown command \"" + cmd + "\"");
  }
}

}  // namespace

std::string InternalErrorText(const char* what) {
  std::string text = OneLine(Redact(what));
  if (text.size() > 200) text.resize(200);
  return text;
}

void Server::Impl::Serve(int fd, std::string rest, Conn& conn) {
  Session session(fd, stopFd, scheduler, rules, std::move(rest),
                  [&conn] { conn.holdsSlot.store(false); }, seams.send);
  session.Run();
  conn.holdsSlot.store(false);
  ::shutdown(sock::native(fd), kShutBoth);
  sock::closeSocket(fd);
}

size_t Server::Impl::ReapFinished() {
  std::lock_guard<std::mutex> lk(connMu);
  size_t held = 0;
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      held += it->holdsSlot.load() ? 1 : 0;
      ++it;
    }
  }
  return held;
}

}  // namespace qvn::fwcore
