/*
 * Stores alerts as packed records and answers additions, changes, removals, listings and actions
 * on them. An edit unpacks a record into a RecordBuf, sets columns there and writes the bytes back
 * at the end, so a refused field leaves the stored alert as it was. Ending an alert moves it from
 * open_ to deleted_ through endLocked, whether remove or act asked for it. One mutex guards both
 * lists, the number counter, the period and the retention; subnodes_ is filled by the constructor
 * and only read afterwards.
 */
#include "alert_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qvn::sapsim {

namespace {

const TableDesc& alertsTable() { return *findTable("alerts"); }
const TableDesc& actionTable() { return *findTable("r3actn"); }

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes a whole decimal number in the int32 range and leaves out untouched otherwise: 12x fails at
// the x. Empty text is refused first, because strtol would stop at once on the terminator, which
// looks like success.
bool parseNumber(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

AlertStore::AlertStore(std::vector<SimSubnode> subnodes) : subnodes_(std::move(subnodes)) {}

const SimSubnode* AlertStore::subnode(const std::string& name) const {
  for (const SimSubnode& s : subnodes_)
    if (s.name == name) return &s;
  return nullptr;
}

void AlertStore::setPeriod(int32_t seconds) {
  std::lock_guard lk(m_);
  period_ = seconds;
}

int32_t AlertStore::period() const {
  std::lock_guard lk(m_);
  return period_;
}

void AlertStore::setDeletionRetention(std::chrono::seconds s) {
  std::lock_guard lk(m_);
  retention_ = s;
}

// When the clock has not passed the previous stamp, the answer is that stamp plus one millisecond,
// so two changes at the same instant still differ. A previous text that does not parse leaves the
// current time as it is.
std::string AlertStore::nextStamp(const std::string& previous, SimTime now) const {
  std::string s = formatStamp(now);
  // The agent replaces a cached alert only for a later alerttime (compared
  // as text): never hand out the same stamp twice for one alert.
  if (auto prev = parseStamp(previous); prev && s <= previous)
    s = formatStamp(*prev + std::chrono::milliseconds(1));
  return s;
}

// Writes into the caller's working row and stops at the first refused column, with earlier ones
// already set, so callers store the row only on success. umessage and alertmsg follow message
// unless the fields name them too.
bool AlertStore::applyFields(RecordBuf& row, const FieldList& fields, std::string& error) const {
  std::vector<std::string> set;
  for (const auto& [k, v] : fields) {
    if (k == "node") continue;
    if (!row.set(k, v, &error)) return false;
    set.push_back(k);
  }
  auto given = [&](const char* c) { return std::find(set.begin(), set.end(), c) != set.end(); };
  if (given("message")) {
    if (!given("umessage")) row.put("umessage", row.text("message"));
    if (!given("alertmsg")) row.put("alertmsg", row.text("message"));
  }
  return true;
}

AlertStore::Result AlertStore::add(const FieldList& fields, SimTime now) {
  Result r;
  const SimSubnode* sn = subnodes_.empty() ? nullptr : &subnodes_.front();
  for (const auto& [k, v] : fields)
    if (k == "node" && !(sn = subnode(v))) {
      r.error = "unknown subnode \"" + v + "\"";
      return r;
    }
  if (!sn) {
    r.error = "the system has no subnodes";
    return r;
  }
  RecordBuf row(alertsTable().record);
  std::string stamp = formatStamp(now);
  row.put("originnode", sn->name);
  row.put("alrclass", "Performance");
  row.setInt("severity", 2);
  row.put("alerttime", stamp);
  row.put("samp_time", stamp);
  row.put("algmttime", formatStamp(now, true));
  row.put("raised", "R");
  row.setInt("alr_num", 1);
  row.put("sysid", sn->sid);
  row.put("instance", sn->instance);
  row.put("mteclass", "R3Syslog");
  row.put("alrobjnam", "Demo");
  row.put("alrfield", "Status");
  row.setInt("alvalue", 2);
  row.setInt("alstatus", 1);
  row.put("monset", "SAP CCMS Monitor Templates");
  row.put("monitor", "Entire System");
  row.put("sapshcut", "-system=" + sn->sid + " -client=001");
  row.put("systemlbl", sn->sid + " demo system");
  // Held from here until the row is stored, so two additions at once cannot be given the same
  // number.
  std::lock_guard lk(m_);
  row.setInt("period", period_);
  int32_t number = nextNumber_;
  bool numberGiven = false;
  for (const auto& [k, v] : fields)
    if (k == "aluniqnum") numberGiven = parseNumber(v, number);
  if (numberGiven) {
    for (const std::string& a : open_)
      if (RecordBuf(alertsTable().record, a).integer("aluniqnum") == number) {
        r.error = "alert " + std::to_string(number) + " is already open";
        return r;
      }
  }
  row.setInt("aluniqnum", number);
  row.put("message", "Demo alert " + std::to_string(number));
  row.put("umessage", row.text("message"));
  row.put("alertmsg", row.text("message"));
  if (!applyFields(row, fields, r.error)) return r;
  // Fields could not have changed the key; read it back all the same.
  number = *row.integer("aluniqnum");
  // The counter moves past the number just used: a given 2000 makes the next one 2001, while a
  // given 500 leaves a counter of 1000 alone. An addition that failed above has used up no number.
  if (!numberGiven)
    nextNumber_ = number + 1;
  else if (number >= nextNumber_)
    nextNumber_ = number + 1;
  open_.push_back(row.bytes());
  r.ok = true;
  r.number = number;
  return r;
}

AlertStore::Result AlertStore::change(int32_t number, const FieldList& fields, SimTime now) {
  Result r;
  r.number = number;
  // node is refused here as well, since applyFields would skip it without a word.
  for (const auto& [k, v] : fields)
    if (k == "node" || k == "originnode" || k == "instance" || k == "aluniqnum") {
      r.error = "the key of an alert (" + k + ") cannot change; delete it and add another";
      return r;
    }
  std::lock_guard lk(m_);
  for (std::string& a : open_) {
    RecordBuf row(alertsTable().record, a);
    if (row.integer("aluniqnum") != number) continue;
    std::string previous = row.text("alerttime");
    if (!applyFields(row, fields, r.error)) return r;
    bool timeGiven =
        std::any_of(fields.begin(), fields.end(), [](auto& f) { return f.first == "alerttime"; });
    // samp_time and algmttime move together with alerttime, so the three columns show one instant.
    if (!timeGiven) {
      std::string stamp = nextStamp(previous, now);
      row.put("alerttime", stamp);
      row.put("samp_time", stamp);
      row.put("algmttime", formatStamp(*parseStamp(stamp), true));
    }
    a = row.bytes();
    r.ok = true;
    return r;
  }
  r.error = "no open alert " + std::to_string(number);
  return r;
}

// The caller must hold m_ and pass a valid index. The erase moves later alerts down by one, so a
// loop has to look at the same index again or stop. The expiry is fixed now, so a later change of
// the retention does not reach this row. Beyond 1000 deletion rows the oldest one goes.
void AlertStore::endLocked(size_t index, SimTime now) {
  RecordBuf row(alertsTable().record, open_[index]);
  row.put("alerttime", "9999999999999999");
  row.put("samp_time", formatStamp(now));
  deleted_.push_back({now + retention_, row.bytes()});
  if (deleted_.size() > 1000) deleted_.erase(deleted_.begin());
  open_.erase(open_.begin() + static_cast<long>(index));
}

bool AlertStore::remove(int32_t number, SimTime now) {
  std::lock_guard lk(m_);
  for (size_t i = 0; i < open_.size(); ++i)
    if (RecordBuf(alertsTable().record, open_[i]).integer("aluniqnum") == number) {
      endLocked(i, now);
      return true;
    }
  return false;
}

std::vector<std::string> AlertStore::rows(const std::string& subnode, SimTime now) {
  std::lock_guard lk(m_);
  // Expired deletion rows are dropped when somebody asks for the list; no timer does it.
  std::erase_if(deleted_, [&](const Tombstone& t) { return t.until <= now; });
  std::vector<std::string> out;
  auto mine = [&](const std::string& bytes) {
    return subnode.empty() || RecordBuf(alertsTable().record, bytes).text("originnode") == subnode;
  };
  for (const std::string& a : open_)
    if (mine(a)) out.push_back(a);
  for (const Tombstone& t : deleted_)
    if (mine(t.bytes)) out.push_back(t.bytes);
  // The current period replaces the stored one in the copies, so a setPeriod call also reaches
  // alerts added before it.
  for (std::string& b : out) {
    RecordBuf row(alertsTable().record, b);
    row.setInt("period", period_);
    b = row.bytes();
  }
  return out;
}

std::vector<std::string> AlertStore::open() const {
  std::lock_guard lk(m_);
  return open_;
}

std::string AlertStore::actionRow(const SimSubnode& sn, const std::string& action,
                                  const std::string& message, int32_t rc,
                                  const std::string& number) const {
  RecordBuf row(actionTable().record);
  row.put("originnode", sn.name);
  row.put("sysid", sn.sid);
  row.put("action", action);
  row.put("message", message);
  row.put("umessage", message);
  row.put("sapshcut", "-system=" + sn.sid + " -client=001");
  row.setInt("returncode", rc);
  char value[32];
  // Three characters of SID, a blank and ten for the number: DEV and 1000 give "DEV 1000" followed
  // by six blanks. Longer texts are cut, so the number keeps its place.
  std::snprintf(value, sizeof value, "%-3.3s %-10.10s", sn.sid.c_str(), number.c_str());
  row.put("returnvalu", value);
  row.put("systemlbl", sn.sid + " demo system");
  return row.bytes();
}

std::vector<std::string> AlertStore::act(const SimSubnode& sn, const std::string& actionText,
                                         SimTime now) {
  std::string action = trim(actionText);
  // Raising the verb to upper case keeps its length, so it still marks where the argument starts
  // in the original text: close1 1005 gives CLOSE1 and 1005.
  std::string verb = upper(action.substr(0, action.find_first_of(" \t")));
  std::string arg = action.size() > verb.size() ? trim(action.substr(verb.size())) : "";
  std::vector<std::string> out;
  if (action.empty()) {
    out.push_back(actionRow(sn, action, "No action given", 8, ""));
    return out;
  }
  if (verb == "CLOSE1" || verb == "RESET1") {
    int32_t number = 0;
    if (!parseNumber(arg, number)) {
      out.push_back(actionRow(sn, action, verb + " needs an alert number", 8, ""));
      return out;
    }
    bool done = false;
    {
      std::lock_guard lk(m_);
      for (size_t i = 0; i < open_.size() && !done; ++i)
        if (RecordBuf(alertsTable().record, open_[i]).integer("aluniqnum") == number) {
          endLocked(i, now);
          done = true;
        }
    }
    std::string what = verb == "CLOSE1" ? "closed" : "reset";
    // The message repeats the argument as it was typed, while the result value carries the parsed
    // number: +1005 appears in the text, 1005 in returnvalu.
    out.push_back(actionRow(sn, action,
                            done ? "Alert " + arg + " " + what : "Alert " + arg + " is not open",
                            done ? 0 : 4, std::to_string(number)));
    return out;
  }
  if (verb == "CLOSEA") {
    std::vector<int32_t> closed;
    {
      std::lock_guard lk(m_);
      // No step forward after closing an alert: the next one has moved to this index.
      for (size_t i = 0; i < open_.size();) {
        RecordBuf row(alertsTable().record, open_[i]);
        if (row.text("originnode") == sn.name) {
          closed.push_back(*row.integer("aluniqnum"));
          endLocked(i, now);
        } else {
          ++i;
        }
      }
    }
    for (int32_t n : closed)
      out.push_back(
          actionRow(sn, action, "Alert " + std::to_string(n) + " closed", 0, std::to_string(n)));
    out.push_back(actionRow(sn, action, std::to_string(closed.size()) + " alerts closed", 0, ""));
    return out;
  }
  out.push_back(actionRow(sn, action, "Unknown action " + verb, 8, ""));
  return out;
}

}  // namespace qvn::sapsim
