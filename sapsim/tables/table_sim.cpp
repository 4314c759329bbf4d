/*
 * Turns fixture lines and control commands into changes of the stores that the simulated function
 * modules answer from. Text from a file, a directory, a string or one control line is parsed into
 * directives, and apply() carries them out, passing rows to addRows() and action scripts to
 * addScript(). A Cursor holds the table named by the last good "table" line, so the order of lines
 * matters within one fixture text. The mutex m_ covers the texts, the clock and the sample
 * counters. apply() must run without holding it, since now() and setText() lock it themselves.
 */
#include "table_sim.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace qvn::sapsim {

namespace fs = std::filesystem;

// The build can set the directory through the macro. The fallback is a relative path, so it
// depends on the working directory of the process.
std::string defaultTableFixtureDir() {
#ifdef SAPSIM_TABLE_FIXTURE_DIR
  return SAPSIM_TABLE_FIXTURE_DIR;
#else
  return "sapsim/fixtures/tables";
#endif
}

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Tries the name as typed, then in lower case, then in upper case: "Jobs" is looked up as "Jobs",
// "jobs" and "JOBS". A registered name in mixed case is therefore found only when typed exactly.
const TableDesc* tableByAnyName(const std::string& name) {
  for (const std::string& n : {name, lower(name), upper(name)})
    if (const TableDesc* t = findTable(n)) return t;
  return nullptr;
}

// Accepts a decimal number only if it uses up the whole text and lies in lo..hi. `out` may already
// be overwritten when the range check fails, so callers must use it only after a true result.
bool parseInt(const std::string& text, long lo, long hi, long& out) {
  if (text.empty()) return false;
  size_t pos = 0;
  try {
    out = std::stol(text, &pos, 10);
  } catch (...) {
    // std::stol throws both for text without a number and for a value that does not fit in a long;
    // both count as a bad number.
    return false;
  }
  // For "12x" std::stol returns 12 and sets pos to 2, which differs from the size 3, so trailing
  // characters are refused.
  return pos == text.size() && out >= lo && out <= hi;
}

// Looks at the default generation and not the current one, so a "generate every=0" line does not
// change what kind of table it is.
bool isPeriodTable(const TableDesc& t) { return defaultGeneration(t).every.count() > 0; }

}  // namespace

// Members are initialised in the order of their declaration, so opts_ is filled before rows_ and
// clock_ read it. The fixtures are loaded in the body because their directives may touch any of
// the stores and also call now().
TableSim::TableSim(std::vector<SimSubnode> subnodes, TableSimOptions opts)
    : opts_(std::move(opts)),
      rows_(subnodes, opts_.seed, opts_.clock ? opts_.clock() : SimClock::now()),
      alerts_(subnodes),
      clock_(opts_.clock ? opts_.clock : [] { return SimClock::now(); }) {
  if (opts_.fixtureDir != "none")
    loadErrors_ = loadPath(opts_.fixtureDir.empty() ? defaultTableFixtureDir() : opts_.fixtureDir);
}

// The clock function runs while m_ is held and std::mutex is not recursive, so it must not call
// back into now(), text() or another method that takes the lock.
SimTime TableSim::now() const {
  std::lock_guard lk(m_);
  return clock_();
}

// An empty function brings back the system clock, so clock_ can always be called. rows_ is not
// told of the change.
void TableSim::setClock(std::function<SimTime()> clock) {
  std::lock_guard lk(m_);
  clock_ = clock ? std::move(clock) : [] { return SimClock::now(); };
}

void TableSim::setText(const std::string& number, const std::string& language,
                       const std::string& text) {
  std::lock_guard lk(m_);
  // The language is stored in upper case and text() looks it up the same way, so "e" and "E" share
  // one entry and a later text replaces the earlier one.
  texts_[{number, upper(language)}] = text;
}

std::string TableSim::text(const std::string& number, const std::string& language) const {
  std::lock_guard lk(m_);
  auto it = texts_.find({number, upper(language)});
  if (it != texts_.end()) return it->second;
  // Without an exact match, a named language falls back to "E". An empty language takes the first
  // entry in map order: with "D" and "E" stored for a number, the "D" text is returned.
  for (const auto& [key, value] : texts_)
    if (key.first == number && (language.empty() || key.second == "E")) return value;
  return "";
}

// The first call for a table returns 1. The counter is keyed by the address of the descriptor, so
// callers must pass the same object each time and not a copy.
int32_t TableSim::nextSample(const TableDesc& table) {
  std::lock_guard lk(m_);
  return ++samples_[&table];
}

namespace {

// Finds the number between the last two colons of the prefix: in "a.txt:12: bad" the first ": " is
// at 8 and the colon before it at 5, so the digits from 6 on give 12. Text without such a prefix
// gives 0 and sorts first.
long errorLine(const std::string& e) {
  // "file:LINE: what"
  size_t c2 = e.find(": ");
  // A match at position 0 has to leave here, because c2 - 1 would wrap around to the largest
  // size_t.
  if (c2 == std::string::npos || c2 == 0) return 0;
  size_t c1 = e.rfind(':', c2 - 1);
  return c1 == std::string::npos ? 0L : std::atol(e.c_str() + c1 + 1);
}

}  // namespace

// Each text starts with an empty Cursor, so a "table" line does not reach into the next file. A
// failing directive is noted and the following ones still run; what successful directives print is
// dropped.
std::vector<std::string> TableSim::applyFixture(const FixtureText& ft) {
  std::vector<std::string> errors = ft.errors;
  Cursor cur;
  for (const Directive& d : ft.directives) {
    std::string err, out;
    if (!apply(d, cur, err, out)) errors.push_back(d.where() + err);
  }
  // Reading errors and applying errors in the file's line order.
  std::stable_sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
    // The sort is stable, so for errors on one line those from reading stay ahead of those from
    // applying.
    return errorLine(a) < errorLine(b);
  });
  return errors;
}

std::vector<std::string> TableSim::loadText(std::string_view text, const std::string& name) {
  return applyFixture(parseFixtureText(text, name));
}

std::vector<std::string> TableSim::loadPath(const std::string& fileOrDir) {
  std::error_code ec;
  std::vector<std::string> files;
  if (fs::is_directory(fileOrDir, ec)) {
    for (const auto& e : fs::directory_iterator(fileOrDir, ec))
      if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path().string());
    if (ec) return {fileOrDir + ":0: cannot be read: " + ec.message()};
    // Directory iteration has no defined order. Sorting makes the result repeatable where a later
    // file overrides a setting or text of an earlier one.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(fileOrDir);
  }
  std::vector<std::string> errors;
  for (const std::string& f : files) {
    auto e = applyFixture(parseFixtureFile(f));
    errors.insert(errors.end(), e.begin(), e.end());
  }
  return errors;
}

// Builds the script in a local object and hands it to scripts_ only after the last check, so a
// faulty line adds nothing. Repeated "line" and "when." keys add up, while for the other keys the
// last value wins.
bool TableSim::addScript(ActionKind kind, const Directive& d, std::string& error) {
  ActionScript s;
  for (const auto& [k, v] : d.values) {
    long n = 0;
    // The parameter name is what follows the five characters of "when.", in upper case:
    // "when.abc=1" becomes a condition on "ABC". A bare "when." ends up as an unknown key.
    if (k.rfind("when.", 0) == 0 && k.size() > 5) {
      s.when.emplace_back(upper(k.substr(5)), v);
    } else if (k == "retcode") {
      if (!parseInt(v, -2147483647L, 2147483647L, n))
        return error = "retcode must be a number: \"" + v + "\"", false;
      s.retcode = static_cast<int32_t>(n);
    } else if (k == "line") {
      // The comma operator stores the message in `error` and then yields false, so one statement
      // both reports and returns.
      if (v.size() > 255) return error = "a report line holds at most 255 bytes", false;
      s.lines.push_back(v);
    } else if (k == "fail") {
      if (!parseInt(v, 1, 3, n)) return error = "fail must be 1, 2 or 3", false;
      s.failRc = static_cast<int>(n);
    } else if (k == "exception") {
      s.exception = v;
    } else if (k == "message") {
      s.message = v;
    } else if (k == "times") {
      if (!parseInt(v, 1, 1000000, n)) return error = "times must be a positive number", false;
      s.times = static_cast<int>(n);
    } else {
      return error = "unknown key \"" + k +
                     "\" (when.PARAM, retcode, line, fail, exception, message, times)",
             false;
    }
  }
  if (!d.words.empty()) return error = "unexpected word \"" + d.words.front() + "\"", false;
  if (kind == ActionKind::Notify && !s.lines.empty())
    return error = "notify scripts have no report lines", false;
  scripts_.add(kind, std::move(s));
  return true;
}

// firstWord is the number of words the command itself uses: 0 for "row", 2 for "rows add TABLE".
// Any further word is an error. Rows are collected in `made` and stored only once all of them are
// built, so a bad value leaves the table untouched.
bool TableSim::addRows(const TableDesc& table, const Directive& d, size_t firstWord,
                       std::string& error, std::string& output) {
  if (d.words.size() > firstWord)
    return error = "unexpected word \"" + d.words[firstWord] + "\"", false;
  std::string tname = table.shortName;
  if (tname == "r3actn")
    return error = "rows of " + std::string(table.functionModule) +
                   " are the answers to actions on alerts",
           false;
  // Alerts have their own store, which assigns the number reported here, so a "row" under "table
  // alerts" does the same as "alert add".
  if (tname == "alerts") {
    AlertStore::Result r = alerts_.add(d.values, now());
    if (!r.ok) return error = r.error, false;
    output += "number=" + std::to_string(r.number) + "\n";
    return true;
  }
  std::vector<const SimSubnode*> nodes;
  std::optional<SimTime> at;
  std::vector<std::string> set;
  for (const auto& [k, v] : d.values) {
    if (k == "node") {
      // A repeated node= replaces the earlier choice and does not add to it.
      nodes.clear();
      if (v == "*") {
        for (const SimSubnode& s : subnodes()) nodes.push_back(&s);
      } else if (const SimSubnode* s = rows_.subnode(v)) {
        nodes.push_back(s);
      } else {
        return error = "unknown subnode \"" + v + "\"", false;
      }
    } else if (k == "at") {
      // Offsets count from rows_.base() and not from now(), so a later setClock() does not shift
      // them here.
      at = parseFixtureTime(v, rows_.base());
      if (!at)
        return error = "at= takes a 16-digit time stamp, \"now\" or an offset such as -5m: \"" + v +
                       "\"",
               false;
    } else {
      if (!findColumn(table.record, k))
        return error = "no column \"" + k + "\" in table " + table.tableName, false;
      set.push_back(k);
    }
  }
  if (!std::any_of(d.values.begin(), d.values.end(), [](auto& kv) { return kv.first == "node"; }))
    for (const SimSubnode& s : subnodes()) nodes.push_back(&s);
  bool period = isPeriodTable(table);
  std::string ev = eventTimeColumn(table);
  // Without at=, a value given for the event time column also sets the moment of the row, so the
  // two agree. If both are given, at= decides the moment and the column keeps its own value.
  if (period && !at && !ev.empty())
    for (const auto& [k, v] : d.values)
      if (k == ev && !(at = parseStamp(v)))
        return error = "column " + ev + " must be a time stamp", false;
  SimTime moment = at.value_or(rows_.base());
  std::vector<StoredRow> made;
  for (size_t i = 0; i < nodes.size(); ++i) {
    DemoContext ctx;
    ctx.table = &table;
    ctx.subnode = nodes[i];
    ctx.seed = rows_.seed();
    // The index comes from the file, the line and the position of the subnode, not from a running
    // counter. Loading the same file again gives the same indexes, and the subnodes of one line
    // get different ones.
    ctx.index = hashText(d.file + ":" + std::to_string(d.line)) + i;
    ctx.moment = moment;
    RecordBuf row = makeDemoRow(ctx);
    // Given values go over the made-up ones, so this must follow makeDemoRow() and come before
    // fillCompanions(), which receives the list of columns that were set.
    for (const auto& [k, v] : d.values)
      if (k != "node" && k != "at" && !row.set(k, v, &error)) return false;
    fillCompanions(row, set);
    if (!ev.empty() && std::find(set.begin(), set.end(), ev) == set.end())
      row.put(ev, formatStamp(moment));
    // Only rows of period-window tables carry a moment; the others are stored with none.
    made.push_back(
        {nodes[i]->name, period ? std::optional<SimTime>(moment) : std::nullopt, row.bytes()});
  }
  for (StoredRow& r : made) rows_.add(table, std::move(r));
  output += "added " + std::to_string(made.size()) + " rows\n";
  return true;
}

// Returns false with `error` set, or true with any printed result appended to `output`. Only
// "table", "row" and plain "generate" use the Cursor; the other commands name what they work on.
bool TableSim::apply(const Directive& d, Cursor& cur, std::string& error, std::string& output) {
  const std::string& kw = d.keyword;
  auto word = [&](size_t i) { return i < d.words.size() ? d.words[i] : std::string(); };

  if (kw == "table") {
    if (d.words.size() != 1 || !d.values.empty()) return error = "usage: table NAME", false;
    // An unknown name also clears the current table, so the rows below it fail instead of landing
    // in the table before.
    cur.table = tableByAnyName(d.words[0]);
    if (!cur.table) return error = "unknown table \"" + d.words[0] + "\"", false;
    return true;
  }
  if (kw == "row") {
    if (!cur.table) return error = "row before any \"table\" line", false;
    return addRows(*cur.table, d, 0, error, output);
  }
  // This test must stand before the general "rows" branch, which knows only add and clear. "rows
  // generate TABLE" uses two words of its own, plain "generate" none.
  if (kw == "generate" || (kw == "rows" && word(0) == "generate")) {
    const TableDesc* t = cur.table;
    size_t first = 0;
    if (kw == "rows") {
      t = tableByAnyName(word(1));
      if (!t) return error = "unknown table \"" + word(1) + "\"", false;
      first = 2;
    }
    if (!t) return error = "generate before any \"table\" line", false;
    if (d.words.size() > first) return error = "unexpected word \"" + d.words[first] + "\"", false;
    // Starts from the current settings, so a line with only count= keeps the interval. They are
    // written back after all keys have passed.
    Generation g = rows_.generation(*t);
    for (const auto& [k, v] : d.values) {
      long n = 0;
      if (k == "count") {
        if (!parseInt(v, 0, 1000000, n)) return error = "count must be 0..1000000", false;
        g.count = static_cast<int>(n);
      } else if (k == "every") {
        auto dur =
            (v == "0" || v == "off") ? std::optional<std::chrono::seconds>(0) : parseDuration(v);
        if (!dur) return error = "every takes a duration such as 10m, or 0", false;
        g.every = *dur;
      } else {
        return error = "unknown key \"" + k + "\" (count, every)", false;
      }
    }
    rows_.setGeneration(*t, g);
    return true;
  }
  if (kw == "rows") {
    const TableDesc* t = tableByAnyName(word(1));
    if (!t) return error = "unknown table \"" + word(1) + "\"", false;
    if (word(0) == "add") return addRows(*t, d, 2, error, output);
    if (word(0) == "clear") {
      const std::string* node = d.find("node");
      rows_.clear(*t, node ? *node : std::string());
      return true;
    }
    return error = "usage: rows add|clear|generate TABLE ...", false;
  }
  if (kw == "alert") {
    // Without a verb the line is an add, which is the form fixture files use.
    std::string verb = d.words.empty() ? "add" : word(0);
    if (verb == "add") {
      if (d.words.size() > 1) return error = "unexpected word \"" + word(1) + "\"", false;
      AlertStore::Result r = alerts_.add(d.values, now());
      if (!r.ok) return error = r.error, false;
      output += "number=" + std::to_string(r.number) + "\n";
      return true;
    }
    long n = 0;
    if (verb == "change" || verb == "delete") {
      if (d.words.size() != 2 || !parseInt(word(1), -2147483647L, 2147483647L, n))
        return error = "usage: alert " + verb + " NUMBER" +
                       (verb == "change" ? " COLUMN=VALUE ..." : ""),
               false;
      if (verb == "delete") {
        if (!d.values.empty()) return error = "alert delete takes no values", false;
        if (!alerts_.remove(static_cast<int32_t>(n), now()))
          return error = "no open alert " + word(1), false;
        return true;
      }
      AlertStore::Result r = alerts_.change(static_cast<int32_t>(n), d.values, now());
      if (!r.ok) return error = r.error, false;
      return true;
    }
    if (verb == "list") {
      for (const std::string& a : alerts_.open()) {
        // open() returns each alert as packed record bytes, so the "alerts" layout is needed to
        // read the columns by name.
        RecordBuf row(findTable("alerts")->record, a);
        output += "number=" + row.text("aluniqnum") + " node=" + row.text("originnode") +
                  " severity=" + row.text("severity") + " alerttime=" + row.text("alerttime") +
                  " message=" + quoteFixtureValue(row.text("message")) + "\n";
      }
      return true;
    }
    return error = "usage: alert [add] ... | alert change N ... | alert delete N | alert list",
           false;
  }
  if (kw == "alerts") {
    if (!d.words.empty()) return error = "unexpected word \"" + word(0) + "\"", false;
    // Each key takes effect as it is read, so an error in a later key leaves the earlier ones set.
    for (const auto& [k, v] : d.values) {
      long n = 0;
      if (k == "period") {
        if (!parseInt(v, 1, 86400, n)) return error = "period must be 1..86400 seconds", false;
        alerts_.setPeriod(static_cast<int32_t>(n));
      } else if (k == "retention") {
        auto dur = parseDuration(v);
        if (!dur) return error = "retention takes a duration such as 10m", false;
        alerts_.setDeletionRetention(*dur);
      } else {
        return error = "unknown key \"" + k + "\" (period, retention)", false;
      }
    }
    return true;
  }
  if (kw == "text") {
    const std::string* t = d.find("text");
    std::string lang = d.find("lang") ? *d.find("lang") : "E";
    // The text may be the second word or the value of text=. When both are present, text= wins.
    if (d.words.empty() || (d.words.size() != 2 && !(d.words.size() == 1 && t)))
      return error = "usage: text NUMBER [lang=E] \"TEXT\"", false;
    for (const auto& [k, v] : d.values)
      if (k != "text" && k != "lang")
        return error = "unknown key \"" + k + "\" (lang, text)", false;
    std::string value = t ? *t : d.words[1];
    if (value.size() > 254) return error = "a text holds at most 254 bytes", false;
    if (lang.size() != 1) return error = "lang is one letter, as SAP spells languages", false;
    setText(d.words[0], lang, value);
    return true;
  }
  if (kw == "execute" || kw == "notify") {
    ActionKind kind = kw == "execute" ? ActionKind::Execute : ActionKind::Notify;
    // "clear" and "calls" count only when they stand alone. With values added, such as "execute
    // clear times=2", the line goes on to addScript(), which refuses the word "clear".
    if (word(0) == "clear" && d.words.size() == 1 && d.values.empty()) {
      scripts_.clear(kind);
      return true;
    }
    if (word(0) == "calls" && d.words.size() == 1 && d.values.empty()) {
      for (const ActionCall& c : scripts_.calls(kind)) {
        std::string line = kw;
        for (const auto& [n, v] : c.params) line += " " + n + "=" + quoteFixtureValue(v);
        for (const auto& r : c.recipients) line += " recipient=" + quoteFixtureValue(r);
        for (const auto& r : c.mail) line += " mail=" + quoteFixtureValue(r);
        // A nonzero failRc is shown in place of the return code, since a failed call is told by
        // its rc.
        line += c.failRc ? " -> rc=" + std::to_string(c.failRc)
                         : " -> retcode=" + std::to_string(c.retcode);
        output += line + "\n";
      }
      return true;
    }
    return addScript(kind, d, error);
  }
  if (kw == "fixture") {
    if (word(0) != "load" || d.words.size() != 2) return error = "usage: fixture load PATH", false;
    auto errors = loadPath(d.words[1]);
    for (const std::string& e : errors) output += e + "\n";
    // control() returns only `error` on failure, so the list of messages is copied into it. Lines
    // that loaded well stay in effect.
    if (!errors.empty())
      return error = std::to_string(errors.size()) + " fixture errors:\n" + output, false;
    return true;
  }
  return error = "unknown keyword \"" + kw + "\"", false;
}

bool TableSim::isControlCommand(const std::string& line) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  // Without a blank after the word the length is npos - b, which is still longer than the rest,
  // and substr() cuts it at the end of the line.
  std::string w = lower(line.substr(b, line.find_first_of(" \t", b) - b));
  // A new control keyword in apply() must be listed here too, or this function will not recognise
  // it.
  for (const char* k : {"alert", "alerts", "execute", "notify", "rows", "text", "fixture"})
    if (w == k) return true;
  return false;
}

std::string TableSim::control(const std::string& line, bool& ok) {
  ok = false;
  FixtureText ft = parseFixtureText(line, "control");
  // Cuts off the "control:1: " prefix, which comes from the name passed to the parser above; the
  // two spellings must change together.
  if (!ft.errors.empty()) return ft.errors.front().substr(std::string("control:1: ").size());
  if (ft.directives.size() != 1) return "one command per line";
  const Directive& d = ft.directives.front();
  // These lines work on the table of a Cursor, and the Cursor here lasts for one command only, so
  // "table" could not reach a later "row".
  if (d.keyword == "table" || d.keyword == "row" || d.keyword == "generate")
    return "\"" + d.keyword + "\" is a fixture-file line; use \"rows add|generate TABLE ...\"";
  Cursor cur;
  std::string error, output;
  if (!apply(d, cur, error, output)) return error;
  ok = true;
  return output;
}

}  // namespace qvn::sapsim
