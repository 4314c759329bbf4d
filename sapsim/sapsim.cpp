/*
 * Runs the simulated system over TCP. One acceptor thread polls the listening sockets and gives
 * each connection it keeps a thread of its own, which serves it as application server, message
 * server or control port by the listener it came in on. An application session reads an open, then
 * calls and code-page changes; for these it asks the list of fault rules what to spoil, writes a
 * journal entry and sends the answer. Control commands change rules, listeners and host rows while
 * sessions run, so that state is shared under one mutex. Stopping ends the acceptor first, then
 * the sessions.
 */
#include "sapsim.h"

#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qvn::sapsim {

using wire::IoResult;

namespace {

// Counts the sessions still in the list, finished ones not yet joined included. A connection
// beyond the limit is accepted and closed at once, without an answer.
constexpr size_t kMaxSessions = 256;
constexpr double kBodySeconds = 10.0;   // rest of a started frame
constexpr double kReplySeconds = 30.0;  // writing an answer
// Tested only while the buffer holds no newline, before the next read of up to 512 bytes. An
// unfinished line can thus reach 4096 + 512 = 4608 bytes before it is refused.
constexpr size_t kMaxControlLine = 4096;

// Built by runControl() and kept by value in Impl::faults. takeFault() hands out copies, while the
// counters (remaining, matches, state) advance in the stored rule under Impl::m.
struct FaultRule {
  std::string kind;      // slow, hang, dropcall, fail, logon, logon-hang, mslookup-hang,
                         // codepage, libexc-*, fatal-*, malformed-*
  std::string fm = "*";  // function module or "*"; logon: user or "*"
  int rc = 1;
  std::string exception;
  int number = 0;      // slow: ms; libexc-cpyline: row; malformed-oversized: MiB
  int remaining = -1;  // -1 = until reset
  // Where and when the rule applies (the qualifiers server=, node=, every=,
  // chance=, seed=): one application server (name or host) only, one subnode
  // only (the call's ORQ_ORIGIN), every N-th matching event only, or each
  // matching event with a chance of `chance` percent drawn from a generator
  // seeded with `seed`, so a run can be repeated exactly.
  std::string server;
  // Compared with what originOf() returns, so it is given without the marker character and
  // trailing blanks.
  std::string node;
  // 0 switches the test off. With every=3 the rule applies to matching events 3, 6, 9 and so on.
  int every = 0;
  int chance = 100;
  uint64_t seed = 1;
  uint64_t matches = 0;  // matching events seen
  uint64_t state = 0;    // the generator (splitmix64), from `seed`
};

// Where an event happens, for the rules that apply to one server or subnode.
struct Scope {
  // Left empty by events that belong to no application server, such as a message-server lookup. A
  // rule with server= or node= then does not match.
  std::string server, host, node;
};

// splitmix64: small, and the same sequence on every platform.
uint64_t nextRandom(uint64_t& state) {
  // Each call advances the caller's state, so calls on one state must not overlap; takeFault()
  // makes them under Impl::m. The arithmetic is unsigned and wraps modulo 2^64, which the
  // algorithm relies on.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The cast to unsigned char is needed because toupper() is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string upperStr(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs of whitespace separate words and give no empty ones. There is no quoting, so an argument of
// a control command cannot contain a blank.
std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// Accepts digits alone, no sign or blanks. The limit of 9 digits keeps std::stoi from overflowing:
// 999999999 still fits an int. A number outside lo..hi is stored in v all the same, so callers
// must not use v after false.
bool parseInt(const std::string& s, int& v, int lo, int hi) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  v = std::stoi(s);
  return v >= lo && v <= hi;
}

// A journal entry of a logged-on connection.
JournalEntry sessionEntry(const char* kind, const std::string& server, const Caller& caller) {
  JournalEntry je;
  je.kind = kind;
  je.server = server;
  je.user = caller.user;
  je.client = caller.client;
  return je;
}

// The subnode a call is for: its ORQ_ORIGIN without the marker character
// (' ', '\\' or '!') and without trailing blanks; "" when it has none.
std::string originOf(const std::vector<Value>& params) {
  for (const auto& p : params) {
    if (p.name != "ORQ_ORIGIN") continue;
    // Trailing blanks and NULs go first, then at most one marker: "!SUB1  " becomes "SUB1", and
    // "!!A" becomes "!A". A value of blanks alone ends up empty, which is why the marker test
    // checks for that again.
    std::string v = p.bytes;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    if (!v.empty() && (v[0] == ' ' || v[0] == '\\' || v[0] == '!')) v.erase(0, 1);
    return v;
  }
  return "";
}

void wakeEventFd(int fd) {
  // Adds 1 to the eventfd's counter, which makes it readable. Both descriptors are non-blocking,
  // so the write cannot stall the caller; it could be refused only with the counter at its
  // maximum, when the descriptor is readable anyway.
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

}  // namespace

// All state behind SapSim. Session threads, the acceptor and callers of the public methods meet
// here. The configuration is filled by the SapSim constructors and read afterwards without a lock,
// so it must stay unchanged while threads run.
struct SapSim::Impl {
  enum class Kind { App, Ms, Control };
  // Sessions refer to a listener by its index, and serveApp() keeps a pointer to it without the
  // lock. Both hold because start() fills the vector before the acceptor runs and nothing resizes
  // it while sessions exist.
  struct Listener {
    std::string name, host, sysnr;
    int port = 0;
    // -1 while the listener is down; acceptLoop() then leaves it out of its poll set.
    int fd = -1;
    bool up = true;
    Kind kind = Kind::App;
    // Points into cfg.servers and is set for application servers only, so code that gets it
    // through a Caller tests it for null.
    const AppServer* server = nullptr;
  };
  // Held by unique_ptr because its thread works on a reference to it: the object must keep its
  // address while the list changes and while stop() takes it out.
  struct Session {
    uint64_t id = 0;
    // Closed by the session's own thread. Others may only shut it down, and only under m, where a
    // value of -1 tells them it is gone.
    int fd = -1;
    size_t listener = 0;
    std::thread th;
    // Set as the last step of runSession(); from then on the acceptor may join the thread and
    // delete the session.
    std::atomic<bool> done{false};
    // Memory of the last call's result rows and answer, kept for the next
    // call of the session: a large result is then built and sent without
    // page-faulting fresh memory on every call.
    std::string spareRows;
    std::string spareReply;
  };

  SapSim& self;
  Options opts;
  SystemConfig cfg;
  std::vector<std::string> loadErrors;
  FunctionRegistry registry;
  Journal journal;

  // Not recursive. Code that holds it must not call takeFault(), status() or SapSim::hostRows(),
  // for example, since each of these locks it again.
  mutable std::mutex m;  // listeners, sessions, faults, meta
  std::vector<Listener> listeners;
  std::list<std::unique_ptr<Session>> sessions;
  std::vector<FaultRule> faults;
  MetaFaults meta;
  std::vector<HostRow> hosts;  // what "/VANTOR/ORQ_HOSTS" lists now (the "hosts" commands)
  // Raised by the "reset" command. waitQuietly() compares it with the value it started with, so a
  // reset also releases connections that hang.
  uint64_t resetGeneration = 0;
  uint64_t nextConnection = 1;
  // One counter for all logon groups, changed under m.
  size_t roundRobin = 0;

  // Written by stop() and not read back, so it stays readable and every thread that polls it sees
  // the stop, not just the first.
  int stopFd = -1;  // eventfd; readable once stopping
  int wakeFd = -1;  // eventfd; acceptor rebuilds its poll set
  std::thread acceptor;
  bool started = false;

  // A failed eventfd() leaves -1 here; start() checks for that and reports it, as a constructor
  // has no error result.
  Impl(SapSim& s, Options o) : self(s), opts(std::move(o)) {
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    // ~SapSim() has called stop() by now, so no thread is left that polls these descriptors.
    if (stopFd >= 0) ::close(stopFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // ---- faults ----
  // The first rule of `kind` matching `fm`; consumes one use.
  std::optional<FaultRule> takeFault(const std::string& kind, const std::string& fm,
                                     const Scope& where = {}) {
    // Search, counting and use of a rule happen under one lock, so two sessions cannot both take
    // the last use of a times=1 rule.
    std::lock_guard g(m);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // Events without a function module pass "*", which only a rule for "*" matches. For logon
      // faults `fm` holds the user name instead.
      if (it->kind != kind || (it->fm != "*" && it->fm != fm)) continue;
      if (!it->server.empty() && it->server != where.server && it->server != where.host) continue;
      if (!it->node.empty() && it->node != where.node) continue;
      // Counts only events that passed the filters above. A rule that then declines through every=
      // or chance= keeps its uses, and the search goes on to later rules of the kind; rules behind
      // one that applies do not see the event.
      ++it->matches;
      if (it->every > 0 && it->matches % static_cast<uint64_t>(it->every) != 0) continue;
      // The draw is 0 to 99, so chance=30 applies for 0 to 29 and chance=0 for none. No number is
      // drawn for chance=100 or for events that every= has skipped, so the same seed with the same
      // order of events gives the same faults.
      if (it->chance < 100 && nextRandom(it->state) % 100 >= static_cast<uint64_t>(it->chance))
        continue;
      // Copied before the erase below, which destroys the stored rule. With times=1 the count goes
      // from 1 to 0 and the rule is removed; -1 fails the test and stays unlimited.
      FaultRule r = *it;
      if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
      return r;
    }
    return std::nullopt;
  }

  bool stopping() const {
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits up to `ms` (forever when ms < 0) unless the simulator stops, a
  // reset happens or the peer closes/sends; true when the wait ran out.
  bool waitQuietly(int fd, int ms) {
    uint64_t gen;
    {
      std::lock_guard g(m);
      gen = resetGeneration;
    }
    auto until = wire::Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
      // The wait is cut into slices of at most 100 ms because a reset signals no descriptor; the
      // generation is compared after each slice. With ms = 0 the function returns true without
      // polling.
      int slice = 100;
      if (ms >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - wire::Clock::now())
                .count();
        if (left <= 0) return true;
        slice = static_cast<int>(std::min<long long>(left, 100));
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int n = ::poll(p, 2, slice);
      if (n < 0 && errno != EINTR) return false;
      // Either the peer sent something or hung up, or the simulator stops. Callers treat all of
      // these alike and end the connection.
      if (n > 0) return false;
      std::lock_guard g(m);
      if (resetGeneration != gen) return false;
    }
  }

  // ---- listeners ----
  bool openListener(Listener& l, std::string& err) {
    l.fd = wire::listenTcp(l.host, l.port, err);
    if (l.fd < 0) return false;
    // Keeps the number actually bound. A listener started with port 0 gets its port from the
    // system, and "server up" after "server down" then asks for that same port again, so clients
    // need not look it up anew.
    l.port = wire::localPort(l.fd);
    return true;
  }

  // The caller holds m. The sockets are shut down, not closed: each session's thread still uses
  // its descriptor, sees the connection end and closes it itself. "all" spares control
  // connections, so the one that sent the command still gets its answer.
  void dropSessionsLocked(const std::string& listenerName) {
    for (auto& s : sessions)
      if (!s->done && s->fd >= 0 &&
          (listenerName == "all" ? listeners[s->listener].kind != Kind::Control
                                 : listeners[s->listener].name == listenerName))
        ::shutdown(s->fd, SHUT_RDWR);
  }

  void writePortsFile() {
    if (opts.portsFile.empty()) return;
    // Written under another name and renamed at the end, so a program waiting for the file finds
    // either no new file or a complete one. The inner block closes the stream, and so flushes it,
    // before the rename.
    std::string tmp = opts.portsFile + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      std::lock_guard g(m);
      for (const auto& l : listeners) {
        if (l.kind == Kind::App)
          f << "server " << l.name << ' ' << l.host << ' ' << l.port << ' ' << l.sysnr << '\n';
        else if (l.kind == Kind::Ms)
          f << "msgserver " << l.host << ' ' << l.port << '\n';
        else
          f << "control " << l.host << ' ' << l.port << '\n';
      }
    }
    std::rename(tmp.c_str(), opts.portsFile.c_str());
  }

  void acceptLoop() {
    for (;;) {
      // Entries 0 and 1 are the stop and wake descriptors; listeners start at 2, and idx[k - 2]
      // gives the listener of entry k. The set is built anew each round, as control commands open
      // and close listeners.
      std::vector<pollfd> pf{{stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      std::vector<size_t> idx;
      {
        std::lock_guard g(m);
        for (size_t i = 0; i < listeners.size(); ++i)
          if (listeners[i].fd >= 0) {
            pf.push_back({listeners[i].fd, POLLIN, 0});
            idx.push_back(i);
          }
      }
      // The timeout bounds how long finished sessions wait to be joined when nothing else happens:
      // about a second.
      int n = ::poll(pf.data(), pf.size(), 1000);
      reapSessions();
      if (n < 0 && errno != EINTR) return;
      if (pf[0].revents) return;
      if (pf[1].revents) {
        uint64_t v;
        ssize_t r = ::read(wakeFd, &v, sizeof v);
        (void)r;
        // The poll set is out of date, so it is rebuilt before anything is accepted. Connections
        // already waiting are not lost: poll() reports them again in the next round.
        continue;
      }
      for (size_t k = 2; k < pf.size(); ++k) {
        if (!(pf[k].revents & POLLIN)) continue;
        std::lock_guard g(m);
        size_t li = idx[k - 2];
        if (listeners[li].fd != pf[k].fd) continue;  // closed meanwhile
        // SOCK_NONBLOCK applies to the new connection. The send and receive loops of this code
        // depend on it: they expect EAGAIN and wait with poll(), where a blocking call would
        // ignore stops and deadlines.
        int fd = ::accept4(listeners[li].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (sessions.size() >= kMaxSessions) {
          ::close(fd);
          continue;
        }
        auto s = std::make_unique<Session>();
        s->id = nextConnection++;
        s->fd = fd;
        s->listener = li;
        Session* raw = s.get();
        sessions.push_back(std::move(s));
        // Started while m is held. The new thread needs m for its first step, and reapSessions()
        // and stop() need it to reach the session, so none of them can look at `th` before it is
        // assigned.
        raw->th = std::thread([this, raw] { runSession(*raw); });
      }
    }
  }

  void reapSessions() {
    // Finished sessions are moved out under the lock and joined after it is released, so other
    // sessions are not held up while a thread ends.
    std::list<std::unique_ptr<Session>> finished;
    {
      std::lock_guard g(m);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : finished)
      if (s->th.joinable()) s->th.join();
  }

  // Body of a session thread. Whatever way the serving function ends, by return or by a standard
  // exception, the descriptor is closed here and the session marked done.
  void runSession(Session& s) {
    Kind kind;
    {
      std::lock_guard g(m);
      kind = listeners[s.listener].kind;
    }
    try {
      if (kind == Kind::App)
        serveApp(s);
      else if (kind == Kind::Ms)
        serveMs(s);
      else
        serveControl(s);
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole program. It becomes a
      // journal entry instead, and just this connection is closed.
      JournalEntry je;
      je.kind = "protocol";
      je.result = std::string("internal error: ") + e.what();
      journal.add(je);
    }
    // Closing and setting -1 happen under m together. Otherwise a "drop" or stop() could shut down
    // a descriptor number that the system had meanwhile given to another connection.
    std::lock_guard g(m);
    ::close(s.fd);
    s.fd = -1;
    s.done = true;
  }

  IoResult readRequest(int fd, wire::Frame& f) {
    // The deadline of one year lets a client stay idle between requests without being cut off; the
    // stop descriptor still ends the wait.
    return wire::readFrame(fd, f, wire::deadlineIn(86400.0 * 365), stopFd, kBodySeconds);
  }

  void protocolError(int fd, const std::string& server, const std::string& why) {
    // The entry is made before the client is told, and the result of the write is ignored: the
    // callers close the connection next in either case.
    JournalEntry je;
    je.kind = "protocol";
    je.server = server;
    je.result = why;
    journal.add(je);
    wire::Writer w;
    w.str(why);
    wire::writeFrame(fd, wire::Msg::Error, w.data(), wire::deadlineIn(1.0));
  }

  bool reply(int fd, wire::Msg type, const std::string& payload) {
    return wire::writeFrame(fd, type, payload, wire::deadlineIn(kReplySeconds)) == IoResult::Ok;
  }

  // ---- message server ----
  void serveMs(Session& s) {
    // A message-server connection carries one lookup and is closed after the answer. If the peer
    // leaves before sending one, nothing is journaled.
    wire::Frame f;
    IoResult r = readRequest(s.fd, f);
    if (r == IoResult::Garbage || (r == IoResult::Ok && f.type != wire::Msg::MsLookup)) {
      protocolError(s.fd, "msgserver", "unexpected request");
      return;
    }
    if (r != IoResult::Ok) return;
    wire::Reader rd(f.payload);
    // The three reads run from left to right, in the order of the fields on the wire. Bytes left
    // over afterwards make the lookup malformed.
    std::string system = rd.str(), group = rd.str(), route = rd.str();
    if (!rd.atEnd()) {
      protocolError(s.fd, "msgserver", "malformed lookup");
      return;
    }
    JournalEntry je;
    je.kind = "mslookup";
    je.server = "msgserver";
    je.values.push_back({"R3NAME", "char", system});
    je.values.push_back({"GROUP", "char", group});
    je.values.push_back({"ROUTE", "char", route});
    if (takeFault("mslookup-hang", "*")) {
      je.result = "hung";
      journal.add(je);
      waitQuietly(s.fd, -1);
      return;
    }
    wire::Writer w;
    // Writes the same six fields as a successful answer: status, key, message, host, port, system
    // number. A failure leaves the last three empty or 0, so the client can read both the same
    // way.
    auto fail = [&](const std::string& key, const std::string& msg) {
      w.u8(wire::StFailure).str(key).str(msg).str("").u32(0).str("");
      je.result = key + ": " + msg;
    };
    const LogonGroup* g = cfg.group(group);
    // A lookup that names no system is accepted; only a different name is refused.
    if (!system.empty() && system != cfg.sid) {
      fail("RFC_ERROR_COMMUNICATION", "system '" + system + "' is not known to the message server");
    } else if (!g) {
      fail("RFC_ERROR_COMMUNICATION", "logon group '" + group + "' not found");
    } else {
      std::vector<const Listener*> up;
      {
        // Choosing and reading the port stay under one lock, because "server down" and "server up"
        // change these fields from other threads. The outer loop follows the group's own list, so
        // the rotation keeps its order.
        std::lock_guard lk(m);
        for (const auto& name : g->servers)
          for (const auto& l : listeners)
            if (l.kind == Kind::App && l.name == name && l.up) up.push_back(&l);
        if (up.empty()) {
          fail("RFC_ERROR_COMMUNICATION",
               "no application server of group '" + group + "' is available");
        } else {
          // Rotates over the servers that are up now. With two of them, counts 4 and 5 pick
          // entries 0 and 1; with one left, the remainder is 0 and it gets every lookup.
          const Listener* l = up[roundRobin++ % up.size()];
          w.u8(wire::StOk)
              .str("")
              .str("")
              .str(l->host)
              .u32(static_cast<uint32_t>(l->port))
              .str(l->sysnr);
          je.result = "ok " + l->name;
        }
      }
    }
    journal.add(je);
    reply(s.fd, wire::Msg::MsReply, w.data());
  }

  // ---- application server ----
  struct Logon {
    // Stays StOk unless a check in checkLogon() refuses the logon. All four fields go into the
    // open answer, and serveApp() keeps the connection only for StOk.
    uint8_t status = wire::StOk;
    std::string key, message;
    uint32_t flags = 0;
  };

  // Injected faults come before the real checks, so they also hit logons that would have failed
  // anyway. The first reason found decides the answer, and the order of the checks below decides
  // which reason a client sees.
  Logon checkLogon(const std::map<std::string, std::string>& p, const Scope& where) {
    auto get = [&](const char* k) {
      auto it = p.find(k);
      return it == p.end() ? std::string() : it->second;
    };
    Logon l;
    const std::string user = upperStr(get("USER")), client = get("CLIENT"),
                      password = get("PASSWD");
    static const char* kBadLogon = "Name or password is incorrect (repeat logon)";
    // Does not decide the logon. The flag travels with the answer whatever the result, and taking
    // it uses up the rule even when the logon is refused further down.
    if (takeFault("libexc-close", "*", where)) l.flags |= wire::FlagThrowAtClose;
    if (auto f = takeFault("libexc-open", "*", where)) {
      l.status = wire::StLibException;
      l.key = "RFC_ERROR_SYSTEM_FAILURE";
      l.message = "library exception during open";
      return l;
    }
    if (auto f = takeFault("fatal-open", "*", where)) {
      l.status = wire::StFatal;
      l.message = "fatal error during open";
      return l;
    }
    if (takeFault("logon", user, where)) {
      l.status = wire::StFailure;
      l.key = "RFC_ERROR_LOGON_FAILURE";
      l.message = kBadLogon;
      return l;
    }
    if (std::find(cfg.clients.begin(), cfg.clients.end(), client) == cfg.clients.end()) {
      l.status = wire::StFailure;
      l.key = "RFC_ERROR_LOGON_FAILURE";
      // Shows at most three characters of what the client sent: "1000" appears as "100".
      l.message = "Client " + client.substr(0, 3) + " is not available in this system";
      return l;
    }
    const User* u = cfg.user(user);
    // An unknown user, a wrong password and a client the user may not use all get the same text,
    // so the answer does not tell which it was. The user name was upper-cased before; the password
    // is compared exactly.
    if (!u || u->password != password ||
        std::find(u->clients.begin(), u->clients.end(), client) == u->clients.end()) {
      l.status = wire::StFailure;
      l.key = "RFC_ERROR_LOGON_FAILURE";
      l.message = kBadLogon;
      return l;
    }
    // Reached only with the right password. A locked user who gives a wrong one gets the general
    // message above.
    if (u->locked) {
      l.status = wire::StFailure;
      l.key = "RFC_ERROR_LOGON_FAILURE";
      l.message = "User is locked. Please notify the person responsible";
    }
    return l;
  }

  void serveApp(Session& s) {
    const Listener* li;
    {
      std::lock_guard g(m);
      // Used after the lock is released. That works for name, host, sysnr and server, which stay
      // as start() set them; port, fd and up can change at any time and must be read under m.
      li = &listeners[s.listener];
    }
    const std::string serverName = li->name;
    wire::Frame f;
    IoResult r = readRequest(s.fd, f);
    if (r == IoResult::Garbage || (r == IoResult::Ok && f.type != wire::Msg::Open)) {
      protocolError(s.fd, serverName, r == IoResult::Garbage ? "malformed frame" : "expected open");
      return;
    }
    if (r != IoResult::Ok) return;
    wire::Reader rd(f.payload);
    std::map<std::string, std::string> params;
    uint32_t n = rd.count(8);
    for (uint32_t i = 0; i < n && rd.ok(); ++i) {
      // The name is read in a statement of its own: in params[rd.str()] = rd.str() the right side
      // is evaluated first, which would swap name and value. When a name comes twice, the last
      // value counts.
      std::string k = rd.str();
      params[k] = rd.str();
    }
    if (!rd.atEnd()) {
      protocolError(s.fd, serverName, "malformed open");
      return;
    }
    const Scope where{serverName, li->host, ""};
    // Asked before checkLogon(), so a logon that hangs uses up none of the other logon faults.
    if (takeFault("logon-hang", upperStr(params["USER"]), where)) {
      JournalEntry je;
      je.kind = "open";
      je.server = serverName;
      je.user = upperStr(params["USER"]);
      je.client = params["CLIENT"];
      je.result = "hung";
      journal.add(je);
      waitQuietly(s.fd, -1);
      return;
    }
    Logon logon = checkLogon(params, where);
    Caller caller;
    // These lookups add a missing parameter to the map as an empty value, so USER, CLIENT, LANG
    // and PROGRAM appear in the journal entry even when the client left them out.
    caller.user = upperStr(params["USER"]);
    caller.client = params["CLIENT"];
    caller.language = params["LANG"];
    caller.program = params["PROGRAM"];
    caller.server = li->server;
    caller.connection = s.id;
    params.erase("PASSWD");  // never reaches the journal

    JournalEntry je;
    je.kind = "open";
    je.server = serverName;
    je.user = caller.user;
    je.client = caller.client;
    for (const auto& [k, v] : params) je.values.push_back({k, "char", v});
    je.result = logon.status == wire::StOk             ? "ok connection=" + std::to_string(s.id)
                : logon.status == wire::StLibException ? "libexc"
                : logon.status == wire::StFatal        ? "fatal"
                                                       : logon.key + ": " + logon.message;
    // Journaled before the answer goes out, so a test that has its answer finds the entry already
    // there.
    journal.add(je);

    wire::Writer w;
    w.u8(logon.status).str(logon.key).str(logon.message).u32(logon.flags);
    // The part of the server name before the first underscore: "alpha_Q01_00" gives "alpha". A
    // name without one is used whole.
    std::string host = serverName.substr(0, serverName.find('_'));
    char convid[16];
    // Eight digits, from the connection number modulo 100000000: connection 123 gives "00000123".
    // The remainder keeps the text at that length however high the number grows.
    std::snprintf(convid, sizeof convid, "%08llu",
                  static_cast<unsigned long long>(s.id % 100000000ULL));
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"partner_host", host},     {"systnr", li->sysnr},
        {"sysid", cfg.sid},         {"partner_rel", cfg.release},
        {"kernel_rel", cfg.kernel}, {"partner_codepage", cfg.codepage},
        {"convid", convid},         {"client_ip", "127.0.0.1"}};
    w.u32(static_cast<uint32_t>(attrs.size()));
    for (const auto& [k, v] : attrs) w.str(k).str(v);
    if (!reply(s.fd, wire::Msg::OpenReply, w.data()) || logon.status != wire::StOk) return;

    // Serves requests in order until the peer closes, a frame is malformed, or a handler returns
    // false because the connection is finished. A Close gets a journal entry but no answer.
    for (;;) {
      r = readRequest(s.fd, f);
      if (r == IoResult::Garbage) {
        protocolError(s.fd, serverName, "malformed frame");
        return;
      }
      if (r != IoResult::Ok) return;
      if (f.type == wire::Msg::Close) {
        journal.add(sessionEntry("close", serverName, caller));
        return;
      }
      if (f.type == wire::Msg::SetCodePage) {
        if (!serveCodePage(s, caller, serverName, f.payload)) return;
        continue;
      }
      if (f.type != wire::Msg::Call) {
        protocolError(s.fd, serverName, "unexpected request");
        return;
      }
      if (!serveCall(s, caller, serverName, f.payload)) return;
    }
  }

  bool serveCodePage(Session& s, const Caller& caller, const std::string& serverName,
                     std::string_view payload) {
    wire::Reader rd(payload);
    std::string cp = rd.str();
    if (!rd.atEnd()) {
      protocolError(s.fd, serverName, "malformed code page request");
      return false;
    }
    JournalEntry je = sessionEntry("codepage", serverName, caller);
    je.function = cp;
    const Scope where{serverName, caller.server ? caller.server->host : "", ""};
    wire::Writer w;
    // The tests form a chain, so one request uses up at most one rule, and libexc wins over fatal,
    // fatal over a refusal. The connection stays open after each of these answers. The code page
    // itself is not checked against a list.
    if (takeFault("libexc-codepage", "*", where)) {
      w.u8(wire::StLibException)
          .str("RFC_ERROR_SYSTEM_FAILURE")
          .str("library exception while setting code page");
      je.result = "libexc";
    } else if (takeFault("fatal-codepage", "*", where)) {
      w.u8(wire::StFatal).str("").str("fatal error while setting code page");
      je.result = "fatal";
    } else if (takeFault("codepage", "*", where)) {
      w.u8(wire::StFailure).str("RFC_ERROR_PROGRAM").str("code page " + cp + " is not supported");
      je.result = "refused";
    } else {
      w.u8(wire::StOk).str("").str("");
      je.result = "ok";
    }
    journal.add(je);
    return reply(s.fd, wire::Msg::Reply, w.data());
  }

  bool serveCall(Session& s, const Caller& caller, const std::string& serverName,
                 std::string_view payload) {
    wire::Reader rd(payload);
    // The payload holds the function name, the parameters, the results the caller wants, and the
    // tables, read in that order. The loops stop when the reader turns bad, and the single check
    // after the last one rejects the call.
    std::string fm = rd.str();
    std::vector<Value> params;
    uint32_t n = rd.count(9);
    for (uint32_t i = 0; i < n && rd.ok(); ++i) {
      Value v;
      v.name = rd.str();
      v.kind = rd.u8();
      v.bytes = rd.str();
      params.push_back(std::move(v));
    }
    std::vector<std::pair<std::string, uint32_t>> wanted;
    n = rd.count(9);
    for (uint32_t i = 0; i < n && rd.ok(); ++i) {
      std::string name = rd.str();
      // The kind of a wanted result is not used, but its byte must be consumed to reach the length
      // behind it.
      rd.u8();
      wanted.emplace_back(name, rd.u32());
    }
    std::vector<Rows> tables;
    n = rd.count(13);
    for (uint32_t i = 0; i < n && rd.ok(); ++i) {
      Rows t;
      t.name = rd.str();
      t.kind = rd.u8();
      t.width = rd.u32();
      t.count = rd.u32();
      // Computed in 64 bits: 65536 rows of 65536 bytes would come out as 0 in 32 bits and pass the
      // size check below.
      uint64_t bytes = static_cast<uint64_t>(t.width) * t.count;
      if (!rd.ok() || bytes > rd.remaining()) {
        rd.raw(rd.remaining() + 1);  // marks the reader bad
        break;
      }
      // Only the first table can take over the kept memory, and only if it came without rows.
      // clear() empties the string but in practice keeps its capacity, which is the gain for the
      // next large result.
      if (tables.empty() && bytes == 0) {
        // The result table: its rows are built in the session's kept memory.
        t.data.swap(s.spareRows);
        t.data.clear();
      } else {
        t.data = std::string(rd.raw(static_cast<size_t>(bytes)));
      }
      tables.push_back(std::move(t));
    }
    if (!rd.atEnd() || fm.empty()) {
      protocolError(s.fd, serverName, "malformed call");
      return false;
    }

    // Filled now because the parameters and tables are moved into the CallContext later and are
    // empty here afterwards. The result is added at each way out, just before the entry is stored.
    JournalEntry je = sessionEntry("call", serverName, caller);
    je.function = fm;
    for (const auto& p : params) {
      JournalValue v;
      v.name = p.name;
      v.kind = p.kind == wire::KindInt ? "int" : p.kind == wire::KindStruct ? "struct" : "char";
      v.length = static_cast<uint32_t>(p.bytes.size());
      if (p.isInt()) {
        v.isInt = true;
        v.number = p.toInt();
      }
      v.text = p.bytes;
      je.values.push_back(v);
    }
    for (const auto& [name, len] : wanted) {
      JournalValue v;
      v.name = name;
      v.kind = "import";
      v.length = len;
      v.text = "<import " + std::to_string(len) + ">";
      je.values.push_back(v);
    }
    for (const auto& t : tables) {
      JournalValue v;
      v.name = t.name;
      v.kind = "table";
      v.length = t.width;
      v.text = "<table " + std::to_string(t.count) + "x" + std::to_string(t.width) + ">";
      je.values.push_back(v);
    }

    const Scope where{serverName, caller.server ? caller.server->host : "", originOf(params)};
    // dropcall and hang end the connection without an answer, and the function module does not
    // run. For all fault kinds below, the rule may be limited to one subnode through the origin of
    // this call.
    if (takeFault("dropcall", fm, where)) {
      je.result = "dropped";
      journal.add(je);
      return false;
    }
    if (takeFault("hang", fm, where)) {
      je.result = "hung";
      journal.add(je);
      waitQuietly(s.fd, -1);
      return false;
    }
    // The one fault here that lets the call go on: after the delay a fail or malformed rule can
    // still apply to the same call. If the wait is cut short, by a reset for example, the
    // connection closes without an answer.
    if (auto f = takeFault("slow", fm, where)) {
      if (!waitQuietly(s.fd, f->number)) {
        je.result = "slow, interrupted";
        journal.add(je);
        return false;
      }
    }

    wire::Writer w(std::move(s.spareReply));
    // The rows of the answer's tables are sent from where the function
    // module put them, behind the bytes of `w` up to their offset.
    std::vector<Rows> answered;
    std::vector<std::pair<size_t, std::string_view>> rowsAt;
    // An answer without results: status, exception and message, then zeros for flags, throw row,
    // number of results and number of tables. The layout must stay the same as the one the handler
    // branch writes below.
    auto simple = [&](uint8_t st, const std::string& exc, const std::string& msg,
                      const std::string& result) {
      w.u8(st).str(exc).str(msg).u32(0).u32(0).u32(0).u32(0);
      je.result = result;
    };
    if (takeFault("libexc-call", fm, where)) {
      simple(wire::StLibException, "", "library exception during call of " + fm, "libexc");
    } else if (takeFault("fatal-call", fm, where)) {
      simple(wire::StFatal, "", "fatal error during call of " + fm, "fatal");
    } else if (auto f = takeFault("fail", fm, where)) {
      simple(static_cast<uint8_t>(f->rc), f->exception,
             f->exception.empty() ? "call of " + fm + " failed" : f->exception,
             "rc=" + std::to_string(f->rc) +
                 (f->exception.empty() ? "" : " exception=" + f->exception));
    } else if (auto spec = registry.find(fm); !spec || !spec->handler) {
      simple(wire::StFailure, "", "Function module \"" + fm + "\" not found", "unknown function");
    } else {
      // From here on the context owns the parameters and tables, and its tables become those of
      // the answer. Faults tested in the branches above replace the call, so the handler does not
      // run for them.
      CallContext ctx(self, fm, caller, std::move(params), wanted, std::move(tables));
      try {
        spec->handler(ctx);
      } catch (const std::exception& e) {
        // A handler that throws a standard exception gives an ordinary failure with rc 1, so the
        // caller gets an answer and the connection lives on.
        ctx.fail(1, "", std::string("function module failed: ") + e.what());
      }
      uint32_t flags = takeFault("libexc-close", fm, where) ? uint32_t{wire::FlagThrowAtClose} : 0u;
      uint32_t throwRow = 0;
      if (auto f = takeFault("libexc-cpyline", fm, where))
        throwRow = static_cast<uint32_t>(f->number);
      w.u8(static_cast<uint8_t>(ctx.rc()))
          .str(ctx.exception())
          .str(ctx.message())
          .u32(flags)
          .u32(throwRow);
      uint32_t nimp = 0;
      // The count stands before the entries on the wire, hence two passes. Both must use the same
      // wants() test, or the client would read the wrong number of entries. Results the caller did
      // not ask for are left out.
      for (const auto& [name, v] : ctx.exports()) nimp += ctx.wants(name) ? 1 : 0;
      w.u32(nimp);
      for (const auto& [name, v] : ctx.exports())
        if (ctx.wants(name)) w.str(name).str(v);
      w.u32(static_cast<uint32_t>(ctx.tables().size()));
      // A malformed answer (fault injection): tables of width 0 that claim
      // 4294967295 rows and carry no bytes, or rows one byte wider than the
      // caller's table.
      const bool zeroWidth = takeFault("malformed-zerowidth", fm, where).has_value();
      // Tested only when zerowidth did not apply, so a waiting width rule is not used up by an
      // answer that cannot show it.
      const bool wider = !zeroWidth && takeFault("malformed-width", fm, where).has_value();
      size_t rows = 0;
      for (const auto& t : ctx.tables()) {
        if (zeroWidth) {
          w.str(t.name).u32(0).u32(0xffffffffu);
        } else if (wider) {
          w.str(t.name).u32(t.width + 1).u32(t.count);
          for (uint32_t i = 0; i < t.count; ++i) w.raw(t.row(i).data(), t.width).u8(0);
        } else {
          w.str(t.name).u32(t.width).u32(t.count);
          // Notes where the rows belong without copying them. The header just written promises
          // width times count bytes, so t.data must hold exactly that many or the client loses its
          // place in the answer.
          rowsAt.emplace_back(w.data().size(), std::string_view(t.data));
        }
        rows += t.count;
      }
      je.result = ctx.rc() == 0
                      ? "ok rows=" + std::to_string(rows)
                      : "rc=" + std::to_string(ctx.rc()) +
                            (ctx.exception().empty() ? "" : " exception=" + ctx.exception());
      if (!ctx.note().empty()) je.result += " " + ctx.note();
      if (zeroWidth || wider) je.result += zeroWidth ? " malformed=zerowidth" : " malformed=width";
      // The views in rowsAt point into these tables, and the context dies with this block. Moving
      // the vector hands over its storage, so the Rows stay at their addresses and the views
      // remain valid until the answer is sent.
      answered = std::move(ctx.tables());
    }
    // The answer's bytes: those of `w`, with the rows at their offsets.
    std::vector<std::string_view> parts;
    // Cuts `w` at the noted offsets. With 80 bytes and offsets 60 and 80 the parts are bytes 0 to
    // 59, the first rows, bytes 60 to 79, the second rows, and an empty rest. Nothing may be
    // written to `w` from here on, since growth could move the bytes the views show.
    size_t done = 0;
    for (const auto& [offset, rows] : rowsAt) {
      parts.push_back(std::string_view(w.data()).substr(done, offset - done));
      parts.push_back(rows);
      done = offset;
    }
    parts.push_back(std::string_view(w.data()).substr(done));
    // A broken answer (fault injection): the frame ends after half its
    // bytes (rows included), or bytes that are no frame at all come
    // instead; then the connection closes.
    if (takeFault("malformed-truncated", fm, where)) {
      je.result += " malformed=truncated";
      journal.add(je);
      size_t size = 0;
      for (std::string_view part : parts) size += part.size();
      wire::Writer h;
      // The header is built by hand because it has to announce the full size while only half of
      // the payload follows.
      h.u32(wire::kMagic).u16(wire::kVersion).u16(static_cast<uint16_t>(wire::Msg::CallReply));
      h.u32(static_cast<uint32_t>(size));
      std::string bytes = h.take();
      for (std::string_view part : parts) {
        // Stops at half the payload, counted without the header. For parts of 30 and 70 bytes the
        // target is 50: the first is taken whole, the second gives 20.
        if (bytes.size() - wire::kHeaderSize >= size / 2) break;
        bytes.append(part.substr(0, size / 2 - (bytes.size() - wire::kHeaderSize)));
      }
      sendRaw(s.fd, bytes);
      return false;
    }
    if (takeFault("malformed-garbage", fm, where)) {
      je.result += " malformed=garbage";
      journal.add(je);
      static const char kGarbage[] = "HTTP/1.0 400 Bad Request\r\n\r\n\x00\xff\xfe";
      // The length is passed explicitly because the text contains a NUL, at which a plain C string
      // would end; the 1 taken off is the literal's own terminator.
      sendRaw(s.fd, std::string(kGarbage, sizeof kGarbage - 1));
      return false;
    }
    // An oversized answer (fault injection): its first piece announces a
    // message of `number` MiB and carries the answer's bytes without its
    // rows; then the connection closes.
    if (auto f = takeFault("malformed-oversized", fm, where)) {
      je.result += " malformed=oversized";
      journal.add(je);
      const std::string& payload = w.data();
      wire::Writer piece;
      piece.u32(wire::kMagic).u16(wire::kVersion).u16(static_cast<uint16_t>(wire::Msg::Piece));
      piece.u32(static_cast<uint32_t>(wire::kPieceHeaderSize + payload.size()));
      // Widened to 64 bits before the shift, as the default of 3072 MiB is 3221225472 bytes and
      // does not fit an int.
      piece.u16(static_cast<uint16_t>(wire::Msg::CallReply)).u64(uint64_t(f->number) << 20);
      sendRaw(s.fd, piece.data() + payload);
      return false;
    }
    journal.add(je);
    const bool sent = wire::writeFrameParts(s.fd, wire::Msg::CallReply, parts,
                                            wire::deadlineIn(kReplySeconds)) == IoResult::Ok;
    // After the write, because `parts` still pointed into these rows and into `w` until then. The
    // first table is the one that serveCall() builds in the kept memory next time.
    if (!answered.empty()) s.spareRows.swap(answered.front().data);
    s.spareReply = w.take();
    return sent;
  }

  // Sends bytes as they are (no framing), bounded by the answer timeout.
  void sendRaw(int fd, const std::string& bytes) {
    // One deadline for the whole transfer. A full socket buffer is waited out in steps of 100 ms
    // so that the deadline is looked at again; MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE.
    auto deadline = wire::deadlineIn(kReplySeconds);
    size_t sent = 0;
    while (sent < bytes.size() && wire::Clock::now() < deadline) {
      ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<size_t>(r);
      } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
  }

  // ---- control ----
  void serveControl(Session& s) {
    // Holds what has been received beyond the current line, so several commands sent at once are
    // answered one after the other in their order.
    std::string buf;
    char chunk[512];
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        if (buf.size() > kMaxControlLine) {
          std::string out = "ERR command line too long\n.\n";
          ::send(s.fd, out.data(), out.size(), MSG_NOSIGNAL);
          return;
        }
        pollfd p[2] = {{s.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents) return;
        ssize_t r = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (r == 0) return;
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return;
        }
        buf.append(chunk, static_cast<size_t>(r));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // Lets clients end their lines with CR LF as well as LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool ok;
      std::string out = runControl(line, ok);
      // An answer is a line "OK" or "ERR", the text if there is any, and a line with a single dot,
      // by which the client knows the end. The text gets a final newline when it lacks one, so
      // that the dot stands on its own line.
      std::string msg = std::string(ok ? "OK" : "ERR") + "\n" + out;
      if (!out.empty() && out.back() != '\n') msg += "\n";
      msg += ".\n";
      size_t sent = 0;
      while (sent < msg.size()) {
        ssize_t r = ::send(s.fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
          sent += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{s.fd, POLLOUT, 0};
          ::poll(&p, 1, 1000);
          continue;
        }
        return;
      }
    }
  }

  std::string status() {
    std::lock_guard g(m);
    std::ostringstream o;
    o << "system " << cfg.sid << "\n";
    for (const auto& l : listeners)
      o << (l.kind == Kind::App  ? "server "
            : l.kind == Kind::Ms ? "msgserver "
                                 : "control ")
        << l.name << ' ' << l.host << ':' << l.port << (l.up ? " up" : " down") << '\n';
    // Control connections count too, so a client that asks over the control port sees at least 1:
    // its own.
    size_t open = 0;
    for (const auto& s : sessions) open += s->done ? 0 : 1;
    o << "connections " << open << "\n";
    for (const auto& f : faults) {
      o << "fault " << f.kind << ' ' << f.fm << " rc=" << f.rc << " exception=" << f.exception
        << " n=" << f.number << " times=" << f.remaining;
      if (!f.server.empty()) o << " server=" << f.server;
      if (!f.node.empty()) o << " node=" << f.node;
      if (f.every) o << " every=" << f.every;
      if (f.chance < 100) o << " chance=" << f.chance << " seed=" << f.seed;
      o << '\n';
    }
    return o.str();
  }

  std::string runControl(const std::string& line, bool& ok);

  std::mutex extensionsMutex;
  std::vector<ControlExtension> extensions;
};

// Control commands; see sapsim.h for the list.
std::string SapSim::Impl::runControl(const std::string& line, bool& ok) {
  // Preset to failure: an error path just returns its text, and the paths that succeed set true.
  ok = false;
  std::vector<std::string> t = tokens(line);
  if (t.empty()) return "empty command";
  const std::string cmd = t[0];
  // What is not listed is refused here, so that `help` names every command
  // there is.
  if (!isControlWord(cmd)) return "unknown or malformed command: " + line.substr(0, 200);
  // The qualifiers of a fault (KEY=VALUE words after the command); other
  // commands (those of the extensions too) keep such words as they are.
  static const std::set<std::string> kFaultCommands = {
      "slow",     "hang",   "dropcall",  "fail",  "logon", "verify",
      "codepage", "libexc", "malformed", "fatal", "meta",  "msgserver"};
  FaultRule quals;
  // -1 means until reset, the same as in FaultRule::remaining.
  int times = -1;
  if (kFaultCommands.count(cmd)) {
    bool seedGiven = false;
    // Removes the known qualifiers from the words wherever they stand, so the size tests below see
    // the plain arguments only: "fail FM times=3 2 EXC" becomes "fail FM 2 EXC". A word with
    // another key stays and counts as an argument.
    for (auto it = t.begin() + 1; it != t.end();) {
      const size_t eq = it->find('=');
      const std::string key = eq == std::string::npos ? "" : it->substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : it->substr(eq + 1);
      if (key == "times") {
        if (!parseInt(value, times, 1, 1000000)) return "times=N needs a positive number";
      } else if (key == "server") {
        if (!cfg.server(value))
          return "server=: no application server '" + value.substr(0, 100) + "'";
        quals.server = value;
      } else if (key == "node") {
        if (value.empty()) return "node= needs a subnode name";
        quals.node = value;
      } else if (key == "every") {
        if (!parseInt(value, quals.every, 1, 1000000)) return "every=N needs a positive number";
      } else if (key == "chance") {
        if (!parseInt(value, quals.chance, 0, 100))
          return "chance=P needs a percentage from 0 to 100";
      } else if (key == "seed") {
        int v = 0;
        if (!parseInt(value, v, 0, 999999999)) return "seed=S needs a number from 0 to 999999999";
        quals.seed = static_cast<uint64_t>(v);
        seedGiven = true;
      } else {
        ++it;
        continue;
      }
      it = t.erase(it);
    }
    // With chance=100 no number is drawn, so a seed would have no effect; the command is refused
    // rather than accepted silently.
    if (seedGiven && quals.chance == 100) return "seed= only with chance=P";
    // Only calls of function modules are for a subnode; the message server
    // is no application server.
    const std::string op = t.size() > 1 ? t[1] : "";
    const bool noCall = cmd == "logon" || cmd == "msgserver" || cmd == "codepage" ||
                        cmd == "verify" || cmd == "meta" ||
                        ((cmd == "libexc" || cmd == "fatal") && (op == "open" || op == "codepage"));
    if (!quals.node.empty() && noCall) return "node= only with faults of function-module calls";
    if (!quals.server.empty() && cmd == "msgserver") return "server= names an application server";
    // The sequence starts afresh with each new rule, so giving the same command again repeats the
    // same draws.
    quals.state = quals.seed;
  }
  auto arg = [&](size_t i) { return i < t.size() ? t[i] : std::string(); };
  auto qualify = [&](FaultRule& r) {
    r.remaining = times;
    r.server = quals.server;
    r.node = quals.node;
    r.every = quals.every;
    r.chance = quals.chance;
    r.seed = quals.seed;
    r.state = quals.state;
  };
  // Takes m itself, so it must not be called by code that already holds it.
  auto addFault = [&](FaultRule r) {
    qualify(r);
    std::lock_guard g(m);
    faults.push_back(r);
  };
  // Opens or closes the listeners of one kind and returns "" or an error text. Application servers
  // are picked by name, host or "all"; for the message server the name is ignored. One that is
  // already in the wanted state is left as it is and counts as found.
  auto setListener = [&](Kind kind, const std::string& name, bool up) -> std::string {
    std::lock_guard g(m);
    bool found = false;
    for (auto& l : listeners) {
      if (l.kind != kind ||
          (kind == Kind::App && name != "all" && l.name != name && l.host != name))
        continue;
      found = true;
      if (up && l.fd < 0) {
        std::string err;
        if (!openListener(l, err)) return err;
      } else if (!up && l.fd >= 0) {
        // The acceptor may be polling this fd, which keeps the socket alive
        // after close(); shutdown() ends the listening state (and frees the
        // port for "up") at once.
        ::shutdown(l.fd, SHUT_RDWR);
        ::close(l.fd);
        l.fd = -1;
        // Taking a server down also cuts the connections it has, as a real server going away
        // would.
        dropSessionsLocked(l.name);
      }
      l.up = up;
    }
    // The acceptor is still polling the old set of descriptors; this makes it build a new one at
    // once.
    wakeEventFd(wakeFd);
    return found ? "" : "unknown server '" + name + "'";
  };

  if (cmd == "help") {
    ok = true;
    return controlHelp();
  }
  if (cmd == "status") {
    ok = true;
    return status();
  }
  if (cmd == "reset") {
    {
      // This block ends before setListener() is called, which locks m itself. Raising the
      // generation releases connections held by a hang or slow fault. The journal is kept.
      std::lock_guard g(m);
      faults.clear();
      meta = MetaFaults{};
      hosts = cfg.hosts;
      ++resetGeneration;
    }
    std::string err = setListener(Kind::App, "all", true);
    if (err.empty()) err = setListener(Kind::Ms, "", true);
    ok = err.empty();
    return err;
  }
  if (cmd == "server" && t.size() == 3 && (t[1] == "down" || t[1] == "up")) {
    std::string err = setListener(Kind::App, t[2], t[1] == "up");
    ok = err.empty();
    return err;
  }
  if (cmd == "msgserver" && t.size() == 2 && t[1] == "hang") {
    FaultRule r;
    r.kind = "mslookup-hang";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "msgserver" && t.size() == 2 && (t[1] == "down" || t[1] == "up")) {
    std::string err = setListener(Kind::Ms, "", t[1] == "up");
    ok = err.empty();
    return err;
  }
  if (cmd == "drop" && t.size() <= 2) {
    std::lock_guard g(m);
    dropSessionsLocked(t.size() == 2 ? t[1] : "all");
    ok = true;
    return "";
  }
  if ((cmd == "slow" && t.size() == 3) || ((cmd == "hang" || cmd == "dropcall") && t.size() == 2)) {
    FaultRule r;
    r.kind = cmd;
    r.fm = t[1];
    // The upper limit of 3600000 ms is one hour.
    if (cmd == "slow" && !parseInt(t[2], r.number, 0, 3600000))
      return "slow: MS must be a number of milliseconds";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "fail" && (t.size() == 3 || t.size() == 4)) {
    FaultRule r;
    r.kind = "fail";
    r.fm = t[1];
    if (!parseInt(t[2], r.rc, 1, 3)) return "fail: RC must be 1, 2 or 3";
    r.exception = arg(3);
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "logon" && (arg(1) == "fail" || arg(1) == "hang") && t.size() <= 3) {
    FaultRule r;
    r.kind = arg(1) == "fail" ? "logon" : "logon-hang";
    // Upper-cased because checkLogon() and serveApp() compare it with the upper-cased user name of
    // the open.
    r.fm = t.size() == 3 ? upperStr(t[2]) : "*";
    addFault(r);
    ok = true;
    return "";
  }
  // Shorthand for a "fail" rule on one function module. Without arguments it gives rc 2 with
  // LOGON_NOT_VERIFIED; "verify fail 1" gives rc 1 without an exception, "verify fail 3" keeps the
  // default one, and "verify fail 1 XY" gives rc 1 with XY.
  if (cmd == "verify" && arg(1) == "fail" && t.size() <= 4) {
    FaultRule r;
    r.kind = "fail";
    r.fm = "/VANTOR/ORQ_VERIFY_LOGON";
    r.rc = 2;
    r.exception = "LOGON_NOT_VERIFIED";
    if (t.size() >= 3 && !parseInt(t[2], r.rc, 1, 3)) return "verify fail: RC must be 1, 2 or 3";
    if (t.size() == 4) r.exception = t[3];
    if (t.size() == 3 && r.rc == 1) r.exception.clear();
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "codepage" && arg(1) == "fail" && t.size() == 2) {
    FaultRule r;
    r.kind = "codepage";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "libexc" && t.size() >= 2 && t.size() <= 4) {
    const std::string& op = t[1];
    if (op != "open" && op != "call" && op != "codepage" && op != "close" && op != "cpyline")
      return "libexc: operation must be open, call, codepage, close or cpyline";
    FaultRule r;
    r.kind = "libexc-" + op;
    r.fm = t.size() >= 3 ? t[2] : "*";
    // Without a ROW argument cpyline takes the first row. A 0 in the answer stands for no throw,
    // so rows count from 1.
    r.number = 1;
    if (t.size() == 4 && (op != "cpyline" || !parseInt(t[3], r.number, 1, 100000000)))
      return "libexc: ROW only for cpyline, a row number from 1";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "malformed" && arg(1) == "oversized" && t.size() <= 4) {
    FaultRule r;
    r.kind = "malformed-oversized";
    r.fm = t.size() >= 3 ? t[2] : "*";
    r.number = 3072;  // past the RFC layer's default limit of 2 GiB
    if (t.size() == 4 && !parseInt(t[3], r.number, 1, 16 << 20))
      return "malformed oversized: MIB must be a number of MiB from 1";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "malformed" && (t.size() == 2 || t.size() == 3) &&
      (t[1] == "zerowidth" || t[1] == "width" || t[1] == "truncated" || t[1] == "garbage")) {
    FaultRule r;
    r.kind = "malformed-" + t[1];
    r.fm = t.size() == 3 ? t[2] : "*";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "fatal" && t.size() >= 2 && t.size() <= 3) {
    const std::string& op = t[1];
    if (op != "open" && op != "call" && op != "codepage")
      return "fatal: operation must be open, call or codepage";
    FaultRule r;
    r.kind = "fatal-" + op;
    r.fm = t.size() == 3 ? t[2] : "*";
    addFault(r);
    ok = true;
    return "";
  }
  if (cmd == "meta" && t.size() >= 2) {
    const std::string& what = t[1];
    // Held for the whole chain below, whose branches change `meta` or the rules. Numbers are
    // parsed within the conditions, so one out of range falls through to the usage text and
    // changes nothing.
    std::lock_guard g(m);
    int v = 0;
    if (what == "structlen" && t.size() == 4 && parseInt(t[3], v, 0, 999999)) {
      meta.structureLength[t[2]] = v;
    } else if (what == "nolength" && t.size() == 3) {
      meta.noLength.insert(t[2]);
    } else if (what == "unknown" && t.size() == 3) {
      meta.unknown.push_back(t[2]);
    } else if (what == "transport" && t.size() == 3) {
      meta.transport = t[2];
    } else if (what == "params5" && t.size() == 3) {
      meta.fiveParams.insert(t[2]);
    } else if (what == "fields" && t.size() == 4 && parseInt(t[3], v, 0, 100000)) {
      meta.fieldCount[t[2]] = v;
    } else if (what == "fail" && (t.size() == 3 || t.size() == 4) && parseInt(t[2], v, 1, 3)) {
      FaultRule r;
      r.kind = "fail";
      r.fm = "/VANTOR/ORQ_FUNC_PARMS";
      r.rc = v;
      r.exception = arg(3);
      qualify(r);
      // Added directly instead of through addFault(), which would lock m a second time and block
      // for good.
      faults.push_back(r);
    } else {
      return "meta: usage: structlen FM LEN | nolength FM | unknown NAME | transport TEXT | "
             "params5 FM | fields FM N "
             "| fail RC [EXC]";
    }
    ok = true;
    return "";
  }
  if (cmd == "hosts") {
    std::lock_guard g(m);
    if (t.size() == 1) {
      ok = true;
      std::string out;
      for (const auto& h : hosts)
        out += h.name + ' ' + h.product + ' ' + h.version + ' ' + h.dbhost + '\n';
      return out;
    }
    if (t[1] == "add" && (t.size() == 5 || t.size() == 6)) {
      HostRow row{t[2], t[3], t[4], t.size() == 6 ? t[5] : cfg.dbhost};
      // A row of the same name is replaced where it stands, so the order of the list and the
      // uniqueness of names are kept; a new name goes to the end.
      auto it = std::find_if(hosts.begin(), hosts.end(),
                             [&](const HostRow& h) { return h.name == row.name; });
      if (it != hosts.end())
        *it = row;
      else
        hosts.push_back(row);
      ok = true;
      return "";
    }
    if (t[1] == "remove" && t.size() == 3) {
      auto it = std::find_if(hosts.begin(), hosts.end(),
                             [&](const HostRow& h) { return h.name == t[2]; });
      if (it == hosts.end()) return "hosts: no host row '" + t[2] + "'";
      hosts.erase(it);
      ok = true;
      return "";
    }
    return "hosts: usage: hosts | hosts add NAME PRODUCT VERSION [DBHOST] | hosts remove NAME";
  }
  if (cmd == "journal" && t.size() <= 2) {
    if (arg(1) == "clear") {
      journal.clear();
      ok = true;
      return "";
    }
    int last = 0;
    if (t.size() == 2 && !parseInt(t[1], last, 1, 100000000)) return "journal: N must be a number";
    ok = true;
    return journal.text(static_cast<size_t>(last));
  }
  // Copied so that the extensions run without the lock and may themselves register another one or
  // run a control command. They are asked in order of registration, and the first that returns a
  // text answers the command.
  std::vector<ControlExtension> exts;
  {
    std::lock_guard g(extensionsMutex);
    exts = extensions;
  }
  for (const auto& ext : exts)
    if (auto out = ext(line, ok)) return *out;
  // An extension that declined the command may still have changed ok.
  ok = false;
  return "unknown or malformed command: " + line.substr(0, 200);
}

void SapSim::addControlExtension(ControlExtension extension) {
  std::lock_guard g(impl_->extensionsMutex);
  impl_->extensions.push_back(std::move(extension));
}

// The built-in modules are registered last, once configuration and host rows are in place. Fixture
// errors are collected, not thrown, so the caller decides whether to go on.
SapSim::SapSim(Options opts) : impl_(std::make_unique<Impl>(*this, opts)) {
  std::string dir = opts.fixtureDir.empty() ? defaultFixtureDir() : opts.fixtureDir;
  loadFixtureDir(dir, impl_->cfg, impl_->loadErrors);
  impl_->hosts = impl_->cfg.hosts;
  if (!impl_->opts.journalFile.empty()) impl_->journal.setFile(impl_->opts.journalFile);
  registerBuiltins(*this);
}

// Takes a finished configuration and reads no fixture directory, so loadErrors() stays empty.
SapSim::SapSim(SystemConfig cfg, Options opts) : impl_(std::make_unique<Impl>(*this, opts)) {
  impl_->cfg = std::move(cfg);
  impl_->hosts = impl_->cfg.hosts;
  if (!impl_->opts.journalFile.empty()) impl_->journal.setFile(impl_->opts.journalFile);
  registerBuiltins(*this);
}

// The threads work on *impl_, so they must have ended before it is destroyed.
SapSim::~SapSim() { stop(); }

const std::vector<std::string>& SapSim::loadErrors() const { return impl_->loadErrors; }

// Opens all listeners or none, and only then starts the acceptor. Calling it while the simulator
// runs does nothing and returns true. The listeners are built in a local list, so a failure leaves
// the running state untouched and start() can be tried again.
bool SapSim::start(std::string& error) {
  Impl& d = *impl_;
  if (d.started) return true;
  if (d.stopFd < 0 || d.wakeFd < 0) {
    error = "eventfd failed";
    return false;
  }
  std::vector<Impl::Listener> ls;
  for (const auto& s : d.cfg.servers) {
    Impl::Listener l;
    l.name = s.name;
    l.host = s.host;
    l.port = d.opts.ephemeral ? 0 : s.port;
    l.sysnr = s.sysnr;
    l.kind = Impl::Kind::App;
    // Points into the configuration, whose server list must therefore not change while listeners
    // exist.
    l.server = &s;
    ls.push_back(l);
  }
  Impl::Listener ms;
  ms.name = "msgserver";
  ms.host = d.cfg.msHost;
  ms.port = d.opts.ephemeral ? 0 : d.cfg.msPort;
  ms.kind = Impl::Kind::Ms;
  ls.push_back(ms);
  // A negative control port means no control listener at all, while 0 lets the system choose one.
  if (d.opts.controlPort >= 0) {
    Impl::Listener c;
    c.name = "control";
    c.host = d.opts.controlHost;
    c.port = d.opts.ephemeral ? 0 : d.opts.controlPort;
    c.kind = Impl::Kind::Control;
    ls.push_back(c);
  }
  for (auto& l : ls) {
    if (!d.openListener(l, error)) {
      for (auto& o : ls)
        if (o.fd >= 0) ::close(o.fd);
      return false;
    }
  }
  {
    std::lock_guard g(d.m);
    d.listeners = std::move(ls);
  }
  d.started = true;
  // The listeners are published before this thread starts, since acceptLoop() builds its first
  // poll set from them. The ports file comes last, when connections are already accepted and the
  // real port numbers are known.
  d.acceptor = std::thread([&d] { d.acceptLoop(); });
  d.writePortsFile();
  return true;
}

void SapSim::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  // The order matters: with the acceptor joined no new session can appear, so the sessions shut
  // down next are all there are. The shutdown wakes those blocked on their sockets.
  wakeEventFd(d.stopFd);
  if (d.acceptor.joinable()) d.acceptor.join();
  {
    std::lock_guard g(d.m);
    for (auto& s : d.sessions)
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
  }
  for (;;) {
    std::unique_ptr<Impl::Session> s;
    {
      std::lock_guard g(d.m);
      if (d.sessions.empty()) break;
      // Taken out of the list under the lock but joined without it, because runSession() needs m
      // for its last steps; joining with m held would block both threads.
      s = std::move(d.sessions.front());
      d.sessions.pop_front();
    }
    if (s->th.joinable()) s->th.join();
  }
  std::lock_guard g(d.m);
  for (auto& l : d.listeners)
    if (l.fd >= 0) ::close(l.fd), l.fd = -1;
  d.started = false;
}

std::vector<ListenerInfo> SapSim::listeners() const {
  std::lock_guard g(impl_->m);
  std::vector<ListenerInfo> out;
  for (const auto& l : impl_->listeners) out.push_back({l.name, l.host, l.port, l.sysnr});
  return out;
}

// Returns an empty ListenerInfo when no application server has this name or host.
ListenerInfo SapSim::server(const std::string& nameOrHost) const {
  std::lock_guard g(impl_->m);
  for (const auto& l : impl_->listeners)
    if (l.kind == Impl::Kind::App && (l.name == nameOrHost || l.host == nameOrHost))
      return {l.name, l.host, l.port, l.sysnr};
  return {};
}

int SapSim::messageServerPort() const {
  std::lock_guard g(impl_->m);
  for (const auto& l : impl_->listeners)
    if (l.kind == Impl::Kind::Ms) return l.port;
  return 0;
}

int SapSim::controlPort() const {
  std::lock_guard g(impl_->m);
  for (const auto& l : impl_->listeners)
    if (l.kind == Impl::Kind::Control) return l.port;
  return 0;
}

const SystemConfig& SapSim::config() const { return impl_->cfg; }
FunctionRegistry& SapSim::functions() { return impl_->registry; }
Journal& SapSim::journal() { return impl_->journal; }

std::vector<HostRow> SapSim::hostRows() const {
  std::lock_guard g(impl_->m);
  return impl_->hosts;
}

MetaFaults SapSim::metaFaults() const {
  std::lock_guard g(impl_->m);
  return impl_->meta;
}

namespace {

// The first word of a synopsis and its alternatives ("execute|notify ...").
std::vector<std::string_view> firstWords(std::string_view synopsis) {
  std::string_view first = synopsis.substr(0, synopsis.find(' '));
  std::vector<std::string_view> out;
  for (size_t b = 0;;) {
    size_t bar = first.find('|', b);
    // For "execute|notify ..." the first round gives "execute" and the second "notify": there
    // `bar` is npos, and substr() cuts the huge length to what is left. The views point into the
    // synopsis, which must outlive them.
    out.push_back(first.substr(b, bar - b));
    if (bar == std::string_view::npos) return out;
    b = bar + 1;
  }
}

}  // namespace

std::string controlHelp() {
  constexpr size_t kColumn = 34;
  std::string out = "commands (FM: a function-module name, or * for every one):\n";
  for (const auto& c : kControlCommands) {
    std::string line = "  " + std::string(c.synopsis);
    // Pads to column 34 if at least two blanks fit: a line of 32 characters gets 2. From 33 on the
    // description moves to the next line, indented by 34.
    line += line.size() + 1 < kColumn ? std::string(kColumn - line.size(), ' ')
                                      : "\n" + std::string(kColumn, ' ');
    out += line + std::string(c.what) + '\n';
  }
  out += "every fault (slow to meta, msgserver hang) also takes:\n";
  out += kFaultQualifiers;
  return out;
}

// The help table also decides what is accepted. The word of an extension's command must be listed
// there too, or runControl() refuses it before any extension is asked.
bool isControlWord(std::string_view word) {
  std::string lower(word);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& c : kControlCommands)
    for (std::string_view w : firstWords(c.synopsis))
      if (w == lower) return true;
  return false;
}

std::string SapSim::control(const std::string& command, bool& ok) {
  return impl_->runControl(command, ok);
}

// For callers that expect success: a refused command throws with its error text, so a mistyped one
// cannot pass unnoticed.
std::string SapSim::control(const std::string& command) {
  bool ok;
  std::string out = impl_->runControl(command, ok);
  if (!ok) throw std::runtime_error("sapsim control '" + command + "': " + out);
  return out;
}

}  // namespace qvn::sapsim
