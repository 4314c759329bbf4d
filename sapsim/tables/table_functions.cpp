// The handlers of the data and action function modules (see table_sim.h for
// their parameters).
#include "functions.h"
#include "sapsim.h"
#include "table_sim.h"
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qvn::sapsim {

namespace {

constexpr size_t kMaxEventRows = 2000;  // rows of one period-window call, the latest ones

// "/VANTOR/ORQ_GET_TEXT" rows: 9 bytes the agent skips (language and text
// number here), then the text, ended by a NUL.
const ColumnDesc kGetTextColumns[] = {{"head", 0, 9, COL_CHAR}, {"text", 9, 259, COL_CHAR}};
// Both lengths are 9 + 259 = 268: with character columns alone there are no alignment gaps, so the
// record and its packed form are the same.
const RecordDesc kGetTextRecord{"orq_get_text", kGetTextColumns, 2, 268, 268};

// An argument of nothing but blanks or NULs becomes "", which the handlers treat as not given.
std::string trimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\0' || s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of `std::equal` takes no end for `b` and would
  // read past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::optional<int32_t> wholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // `end` must have reached the terminator, so "12x" is refused, and so is a blank text, where
  // strtol converts nothing. Leading zeros are fine: "00004711" gives 4711.
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// The subnode a call is about: the origin argument without its marker.
struct Origin {
  // Kept even when no subnode has this name.
  std::string name;
  // Points into the list of the TableSim; null for an unknown name. Handlers compare it by address
  // while they walk that same list.
  const SimSubnode* subnode = nullptr;
  bool all = false;
};

Origin originOf(const CallContext& ctx, const TableSim& ts) {
  Origin o;
  std::string v = trimRight(ctx.text("ORQ_ORIGIN"));
  // At most one leading marker character is dropped, so "!ALL" and "ALL" mean the same.
  if (!v.empty() && (v[0] == ' ' || v[0] == '\\' || v[0] == '!')) v.erase(0, 1);
  o.name = v;
  o.all = v == "ALL";
  o.subnode = nullptr;
  for (const SimSubnode& s : ts.subnodes())
    if (s.name == v) o.subnode = &s;
  return o;
}

// Numbers the rows and hands them to the caller packed.
void emit(CallContext& ctx, TableSim& ts, const TableDesc& t,
          const std::vector<std::string>& rows) {
  Rows& out = ctx.resultTable();
  out.clear();
  out.width = static_cast<uint32_t>(t.structureLength());
  // One number is drawn per answer, even for an empty one, and shared by its rows.
  int32_t sample = ts.nextSample(t);
  // Where the two numbers lie in a packed row (-1: the table has none).
  long samplenoAt = -1, rownoAt = -1, at = 0;
  // The column offsets of the record do not apply to a packed row, which has no gaps, so positions
  // are summed from the sizes. An INT after a 3-byte column lies at 3 here, though alignment puts
  // it at 4 in the record.
  for (const ColumnDesc& c : t.record.columnList()) {
    if (c.type == COL_INT && equalsIgnoreCase(c.name, "sampleno")) samplenoAt = at;
    if (c.type == COL_INT && equalsIgnoreCase(c.name, "rowno")) rownoAt = at;
    at += c.size;
  }
  out.data.reserve(rows.size() * out.width);
  std::string packed;
  int32_t n = 0;
  for (const std::string& b : rows) {
    ++n;
    // `packRecord` gets a bare pointer and cannot see the length, so a row shorter than the record
    // has to be filled up first.
    if (b.size() >= static_cast<size_t>(t.record.recordSize)) {
      packed = packRecord(t.record, b.data());
    } else {
      packed = RecordBuf(t.record, b).packed();  // cut or zero-filled to the record first
    }
    // Written after packing, over whatever the row held in these columns. Row numbers start at 1
    // and follow the order of `rows`.
    if (samplenoAt >= 0) wire::putLE32(packed.data() + samplenoAt, sample);
    if (rownoAt >= 0) wire::putLE32(packed.data() + rownoAt, n);
    out.add(packed);
  }
}

// ---------------------------------------------------------------------------
// Current-state tables

void snapshot(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  Origin o = originOf(ctx, ts);
  std::vector<std::string> rows;
  // An unknown origin, or "ALL", is answered with an empty table rather than a failure.
  if (o.subnode) {
    rows = ts.rows().current(t, *o.subnode);
    // The system or a logon group without rows of its own (work processes
    // are listed per instance) shows those of the system's instances.
    if (rows.empty() && o.subnode->kind != "instance")
      for (const SimSubnode& s : ts.subnodes())
        if (s.kind == "instance")
          for (auto& r : ts.rows().current(t, s)) rows.push_back(std::move(r));
  }
  emit(ctx, ts, t, rows);
}

// "/VANTOR/ORQ_CONFIG": "ALL" lists every instance and the system.
void config(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  Origin o = originOf(ctx, ts);
  std::vector<std::string> rows;
  // Groups are left out for "ALL" but still answer when named as the origin. An unknown origin
  // matches nothing and gives an empty table.
  for (const SimSubnode& s : ts.subnodes())
    if ((o.all && s.kind != "group") || &s == o.subnode)
      for (auto& r : ts.rows().current(t, s)) rows.push_back(std::move(r));
  emit(ctx, ts, t, rows);
}

// "/VANTOR/ORQ_MAP": the whole system, one row per subnode, with no origin.
void systemMap(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  std::vector<std::string> rows;
  std::string parent;
  // The system is looked up in a pass of its own because it may stand after its children in the
  // list.
  for (const SimSubnode& s : ts.subnodes())
    if (s.kind == "system") parent = s.name;
  for (const SimSubnode& s : ts.subnodes()) {
    // Built from the subnode list itself, so the map has a row for each subnode even when the
    // store holds none for this table. `put` ignores a column the record lacks.
    RecordBuf r(t.record);
    r.put("originnode", s.name);
    r.put("child", s.name);
    r.put("parent", s.kind == "system" ? "" : parent);
    r.put("appsrvnm", s.kind == "instance" ? s.instance : "");
    r.put("hostname", s.kind == "instance" ? s.host : "");
    // Host, system and number joined by underscores: host "h1", sid "ABC" and sysnr "00" give
    // "h1_ABC_00".
    r.put("serv_str", s.kind == "instance" ? s.host + "_" + s.sid + "_" + s.sysnr : "");
    // The remainder is 0 to 19, so an instance shows 3 to 22 users. The figure hangs on the name
    // alone and stays the same from call to call.
    r.setInt("actusers",
             s.kind == "instance" ? 3 + static_cast<int32_t>(hashText(s.name) % 20) : 0);
    r.put("srvrtype", s.kind == "system" ? "S" : s.kind == "group" ? "G" : "I");
    r.put("label", s.name);
    r.put("ulabel", s.name);
    r.put("parameter", "");
    r.put("sysid", s.sid);
    r.put("instance", s.kind == "instance" ? s.instance : "");
    r.put("sapshcut", "-system=" + s.sid + " -client=001");
    r.put("systemlbl", s.sid + " demo system");
    rows.push_back(r.bytes());
    // Rows from the store follow the built row of their subnode; they add to it and do not replace
    // it.
    for (auto& extra : ts.rows().current(t, s)) rows.push_back(std::move(extra));
  }
  emit(ctx, ts, t, rows);
}

// ---------------------------------------------------------------------------
// Period-window tables

void periodWindow(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  Origin o = originOf(ctx, ts);
  // A missing parameter stays nullopt and a blank one becomes ""; `parseWindow` leaves the side
  // open in both cases.
  auto bound = [&](const char* name) -> std::optional<std::string> {
    if (!ctx.param(name)) return std::nullopt;
    return trimRight(ctx.text(name));
  };
  std::optional<std::string> start = bound("ORQ_PERIOD_START"), end = bound("ORQ_PERIOD_END");
  // The journal shows the window of every call, an open side as "open".
  auto shown = [](const std::optional<std::string>& b) {
    return b && !b->empty() ? *b : std::string("open");
  };
  // Set before the bounds are parsed, so a call refused for its period has the note too. Without
  // bounds it reads "window=open..open".
  ctx.setNote("window=" + shown(start) + ".." + shown(end));
  Window w;
  // BadStart and BadEnd arise only from a bound that is present and not empty, so dereferencing it
  // in the messages below is valid. The check precedes the origin test: a bad period fails the
  // call even for an unknown subnode.
  switch (parseWindow(start, end, w)) {
    case WindowError::BadStart:
      return ctx.fail(2, "INVALID_PERIOD", "period start \"" + *start + "\" is no time stamp");
    case WindowError::BadEnd:
      return ctx.fail(2, "INVALID_PERIOD", "period end \"" + *end + "\" is no time stamp");
    case WindowError::None:
      break;
  }
  std::vector<std::string> rows;
  if (o.subnode) {
    const std::string shortName = t.shortName;
    // 0 means "every spool request".
    const int32_t spool = shortName == "output" ? ctx.number("ORQ_NUMBER").value_or(0) : 0;
    // Instance and aggregate are read for one table each; elsewhere they stay empty and switch
    // their step in the loop off.
    std::string instance = shortName == "perf" ? trimRight(ctx.text("ORQ_INSTANCE")) : "";
    std::string aggregate = shortName == "trans" ? trimRight(ctx.text("ORQ_AGGREGATE")) : "";
    // The row limit is applied before the filters below, so a filtered answer draws on the latest
    // `kMaxEventRows` events and can be much shorter.
    for (auto& e : ts.rows().events(t, *o.subnode, w, ts.now(), kMaxEventRows)) {
      RecordBuf r(t.record, std::move(e.bytes));
      // `integer` gives nullopt when the column is missing or not an INT; that differs from any
      // number, so such a row is skipped.
      if (spool != 0 && r.integer("number") != spool) continue;
      if (!instance.empty() && !equalsIgnoreCase(r.text("instance"), instance)) continue;
      // The aggregate does not select rows, it is written into them.
      if (!aggregate.empty()) {
        r.put("aggregat", aggregate);
        r.put("rowaggr", aggregate);
      }
      // The bounds are echoed as the caller sent them, without trailing blanks; an absent one
      // leaves the column blank.
      r.put("periodst", start.value_or(""));
      r.put("periodend", end.value_or(""));
      rows.push_back(std::move(r.bytes()));
    }
  }
  emit(ctx, ts, t, rows);
}

// ---------------------------------------------------------------------------
// Detail tables: rows selected by the filter arguments

struct DetailFilter {
  const char* param;
  std::vector<const char*> columns;  // a row matches when one of them equals the value
  const char* wildcard = "";         // this value (like "") selects every row
};

// A row has to satisfy all active filters, but within one filter a single matching column is
// enough. The order of `filters` is also the order in which `importsOf` lists the parameters.
struct DetailSpec {
  std::vector<DetailFilter> filters;
  bool synthesize = false;  // make rows for a value that none matches (a job, a transport, ...)
  bool allOrigin = false;   // "ALL" as origin selects every subnode
};

bool columnMatches(const RecordBuf& r, const char* column, const std::string& value) {
  const ColumnDesc* c = r.column(column);
  // A filter may name a column that the table lacks; it simply does not match.
  if (!c) return false;
  if (c->type == COL_INT) {
    // Text that is no whole number matches no integer column.
    auto n = wholeNumber(value);
    return n && r.integer(column) == *n;
  }
  std::string text = r.text(column);
  // Numbers are compared by value when both sides are numbers; otherwise the comparison ignores
  // case.
  if (auto n = wholeNumber(value); n && wholeNumber(text) == n)
    return true;  // "00004711" is job 4711
  return equalsIgnoreCase(text, value);
}

// A job log made up for any job: start, one step, end, a minute apart.
void tuneJobLog(RecordBuf& r, size_t i, SimTime moment) {
  static const char* const kLines[][2] = {
      {"00516", "Job started"},
      {"00550", "Step 001 started (program RSBTCDEL, variant &0000000000001)"},
      {"00517", "Job finished"}};
  // With three rows `i` picks the three lines in order; the remainder keeps any larger index
  // inside the table.
  r.put("msgnumber", kLines[i % 3][0]);
  r.put("text", kLines[i % 3][1]);
  r.put("utext", kLines[i % 3][1]);
  // The longer number is the short one with two more zeros: "00516" becomes "0000516".
  r.put("lmsgnumber", std::string("00") + kLines[i % 3][0]);
  r.put("time", formatStamp(moment));
}

// Answers with the rows of the store that pass the filters. Where a subnode has none and the spec
// allows it, rows are made up that carry the requested values, so a caller can ask for any job or
// transport and get a consistent answer.
void detail(CallContext& ctx, TableSim& ts, const TableDesc& t, const DetailSpec& spec) {
  Origin o = originOf(ctx, ts);
  std::vector<std::pair<const DetailFilter*, std::string>> active;
  for (const DetailFilter& f : spec.filters) {
    std::string v = trimRight(ctx.text(f.param));
    // Blank and wildcard values drop out here, so later steps deal only with filters that restrict
    // something.
    if (!v.empty() && v != f.wildcard) active.emplace_back(&f, v);
  }
  std::vector<std::string> rows;
  for (const SimSubnode& sn : ts.subnodes()) {
    if (!(spec.allOrigin && o.all) && &sn != o.subnode) continue;
    // Remembered per subnode: whether rows must be made up depends on this subnode's matches, not
    // on those already collected.
    size_t before = rows.size();
    for (auto& b : ts.rows().current(t, sn)) {
      RecordBuf r(t.record, std::move(b));
      // `all_of` is true for an empty list, so without active filters the subnode's rows pass
      // unfiltered.
      bool ok = std::all_of(active.begin(), active.end(), [&](const auto& a) {
        return std::any_of(a.first->columns.begin(), a.first->columns.end(),
                           [&](const char* c) { return columnMatches(r, c, a.second); });
      });
      if (ok) rows.push_back(std::move(r.bytes()));
    }
    // Without an active filter there is no value to make rows for, and the answer stays empty.
    if (rows.size() != before || !spec.synthesize || active.empty()) continue;
    uint64_t key = hashText(t.shortName);
    // Chains the filter values into one hash, so asking again with the same values starts from the
    // same row index.
    for (const auto& a : active) key = hashText(a.second, key);
    const bool jobLog = std::string(t.shortName) == "joblog";
    // At least three rows: a generation count of 5 gives 5, a count of 2 gives 3. A job log has
    // exactly three, one for each line of `tuneJobLog`.
    int count = jobLog ? 3 : std::max(3, ts.rows().generation(t).count);
    for (int i = 0; i < count; ++i) {
      DemoContext dc;
      dc.table = &t;
      dc.subnode = &sn;
      dc.seed = ts.rows().seed();
      dc.index = key + static_cast<uint64_t>(i);
      // Moments rise by a minute and end one minute ago: with count 3 they are now - 3, now - 2
      // and now - 1 minutes.
      dc.moment = ts.now() - std::chrono::minutes(count - i);
      RecordBuf r = makeDemoRow(dc);
      // The value goes into every column of its filter that the table has, so the made-up row
      // shows what was asked for.
      for (const auto& [f, value] : active)
        for (const char* c : f->columns) {
          const ColumnDesc* cd = r.column(c);
          if (!cd) continue;
          if (cd->type == COL_INT) {
            // For a value that is no number the generated integer stays.
            if (auto n = wholeNumber(value)) r.setInt(c, *n);
          } else if (std::string(c) == "jobcount" && wholeNumber(value)) {
            char jc[16];
            // Job counts are shown as eight digits with leading zeros: "4711" becomes "00004711".
            // The remainder drops anything above eight digits.
            std::snprintf(jc, sizeof jc, "%08d", static_cast<int>(*wholeNumber(value) % 100000000));
            r.put(c, jc);
          } else {
            r.put(c, value);
            // Some columns have a second one with "u" before the name, such as "name" and "uname".
            // The built name is cut to ten characters, and `companionBase` must confirm the pair
            // before the value is written there too.
            std::string u = ("u" + std::string(c)).substr(0, 10);
            if (companionBase(t.record, u) == c) r.put(u, value);
          }
        }
      // Runs after the filter values are set, so the texts, message numbers and time of the log
      // replace what the generator put there.
      if (jobLog) tuneJobLog(r, static_cast<size_t>(i), dc.moment);
      rows.push_back(std::move(r.bytes()));
    }
  }
  emit(ctx, ts, t, rows);
}

const DetailSpec* detailSpec(const std::string& shortName) {
  // Static, because `registerFunctions` keeps pointers to these entries inside its handlers.
  static const std::map<std::string, DetailSpec> kSpecs = {
      {"fsystem",
       {{{"ORQ_INSTANCE", {"instance"}}, {"ORQ_FILESYSTEM", {"name", "uname"}}}, false, false}},
      {"joblog",
       {{{"ORQ_JOBCOUNT", {"number", "jobcount"}}, {"ORQ_JOBNAME", {"name", "uname"}}},
        true,
        false}},
      {"ctslog",
       {{{"ORQ_TRANSPORT", {"number", "lnumber"}}, {"ORQ_LOGNAME", {"logname"}}}, true, false}},
      {"ctsobj", {{{"ORQ_TRANSPORT", {"number", "lnumber"}}}, true, false}},
      {"ctsstep", {{{"ORQ_TRANSPORT", {"number", "lnumber"}}}, true, false}},
      {"bdclog",
       {{{"ORQ_SESSION", {"session", "usession"}}, {"ORQ_QUEUEID", {"queueid"}}}, true, false}},
      {"usrinfo",
       {{{"ORQ_USERID", {"userid"}, "N/A"}, {"ORQ_CLIENT", {"client"}, "N/A"}}, true, false}},
      {"sdetail",
       {{{"ORQ_ENTRY_TIME", {"time"}}, {"ORQ_RECNUM", {"recnum"}}, {"ORQ_INSTANCE", {"instance"}}},
        true,
        false}},
      {"mtstate",
       {{{"ORQ_MONSET", {"monset"}},
         {"ORQ_MONITOR", {"monitor"}},
         {"ORQ_MTE_NUMBER", {"number", "parintre"}, "0"}},
        false,
        true}},
  };
  // Null tells the callers that the table takes no detail filters.
  auto it = kSpecs.find(shortName);
  return it == kSpecs.end() ? nullptr : &it->second;
}

// "/VANTOR/ORQ_SET_PERIOD": the SAP side confirms the period it set.
void setPeriod(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  std::string origin = trimRight(ctx.text("ORQ_ORIGIN"));
  std::string start = trimRight(ctx.text("ORQ_PERIOD_START"));
  std::string end = trimRight(ctx.text("ORQ_PERIOD_END"));
  std::string function = trimRight(ctx.text("ORQ_FUNCTION"));
  // Needed only to check the bounds; the window is not kept.
  Window w;
  std::string message;
  // Problems are reported in the message column and the call itself succeeds. A missing function
  // name is reported before a bad period.
  if (function.empty())
    message = "No function given";
  else if (parseWindow(start, end, w) != WindowError::None)
    message = "Invalid period for " + function;
  else
    message = "Period of " + function + " set";
  RecordBuf r(t.record);
  r.put("originnode", origin);
  r.put("message", message);
  r.put("function", function);
  // One column stands for the period: the end, or the start when no end was given.
  r.put("period", end.empty() ? start : end);
  // `substr` takes what there is, so an origin shorter than three characters, even an empty one,
  // does not throw.
  std::string sid = origin.substr(0, 3);
  r.put("sysid", sid);
  r.put("sapshcut", "-system=" + sid + " -client=001");
  r.put("systemlbl", sid + " demo system");
  emit(ctx, ts, t, {r.bytes()});
}

// ---------------------------------------------------------------------------
// Alerts, actions and texts

void alertRows(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  Origin o = originOf(ctx, ts);
  std::vector<std::string> rows;
  // A blank origin counts like "ALL". A name that matches no subnode gives an empty table instead
  // of the alerts of the whole system.
  if (o.all || o.name.empty() || o.subnode) {
    // Read once, so that the selection of alerts and the sample time in the rows refer to the same
    // moment.
    SimTime now = ts.now();
    std::string stamp = formatStamp(now);
    for (auto& b : ts.alerts().rows(o.subnode ? o.name : "", now)) {
      RecordBuf r(t.record, std::move(b));
      r.put("samp_time", stamp);
      rows.push_back(std::move(r.bytes()));
    }
  }
  emit(ctx, ts, t, rows);
}

void alertAction(CallContext& ctx, TableSim& ts, const TableDesc& t) {
  Origin o = originOf(ctx, ts);
  std::vector<std::string> rows;
  // An action needs one known subnode; for "ALL" or an unknown name nothing is carried out and the
  // table comes back empty.
  if (o.subnode) rows = ts.alerts().act(*o.subnode, trimRight(ctx.text("ORQ_ACTION")), ts.now());
  emit(ctx, ts, t, rows);
}

void getText(CallContext& ctx, TableSim& ts) {
  std::string number = trimRight(ctx.text("ORQ_TEXT_ID"));
  std::string lang = trimRight(ctx.text("ORQ_LANGUAGE"));
  Rows& out = ctx.resultTable();
  out.clear();
  out.width = static_cast<uint32_t>(kGetTextRecord.structureLength);
  std::string text = ts.text(number, lang);
  // An unknown text is answered by an empty table whose width is already set.
  if (text.empty()) return;
  std::string row(static_cast<size_t>(kGetTextRecord.recordSize), '\0');
  char head[16];
  // Gives exactly the 9 bytes of the head: one language letter, "E" by default, and the number cut
  // or blank-padded to 8. "AB12" without a language becomes "EAB12" and four blanks.
  std::snprintf(head, sizeof head, "%-1.1s%-8.8s", lang.empty() ? "E" : lang.c_str(),
                number.c_str());
  row.replace(0, 9, head, 9);
  // At most 258 bytes go into the 259-byte column, so the last byte of the row stays NUL. Each
  // replacement is as long as what it replaces, which keeps the row at 268 bytes.
  row.replace(9, std::min<size_t>(text.size(), 258), text.substr(0, 258));
  out.add(row);
}

std::vector<std::pair<std::string, std::string>> paramList(const CallContext& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  // Integers of this kind become decimal text and other values lose their trailing blanks, so
  // scripts and the call record get plain strings.
  for (const Value& v : ctx.params())
    out.emplace_back(v.name,
                     v.isInt() && v.kind == 8 ? std::to_string(v.toInt()) : trimRight(v.text()));
  return out;
}

// A script taken for this call decides the whole result; without one the report is made up from
// the parameters. The lines go to the result table first, then either the failure or the return
// code is set, and the call is recorded in both cases.
void execute(CallContext& ctx, TableSim& ts) {
  auto params = paramList(ctx);
  ActionCall call;
  call.kind = ActionKind::Execute;
  call.params = params;
  std::optional<ActionScript> script = ts.scripts().take(ActionKind::Execute, params);
  // Starts from the defaults of `ActionScript`; the branches below change just what differs.
  ActionScript s;
  if (script) {
    s = *script;
  } else {
    static const std::pair<const char*, const char*> kWhat[] = {
        {"ORQ_JOB", "Job"},
        {"ORQ_ABAP", "Report"},
        {"ORQ_TRANSACTION", "Transaction"},
        {"ORQ_DIALOG", "Dialog"},
        {"ORQ_FUNCTION", "Function module"}};
    std::string what, name;
    // The first parameter with a value wins, in the order of the list: with a job and a report
    // both given, the call counts as a job.
    for (auto& [p, w] : kWhat)
      if (what.empty() && !trimRight(ctx.text(p)).empty()) what = w, name = trimRight(ctx.text(p));
    if (what.empty()) {
      s.retcode = 8;
      s.lines = {
          "Nothing to execute: no job, report, transaction, dialog or function module named"};
    } else {
      s.lines.push_back(what + " " + name + " started");
      if (std::string v = trimRight(ctx.text("ORQ_VARIANT")); !v.empty())
        s.lines.push_back("Variant " + v);
      s.lines.push_back(what + " " + name + " ended with return code 0");
    }
  }
  Rows& out = ctx.resultTable();
  out.clear();
  out.width = 255;
  for (const std::string& l : s.lines) {
    // Starting from 255 blanks pads short lines, and longer ones are cut, so each row has the
    // width declared above.
    std::string row(255, ' ');
    row.replace(0, std::min<size_t>(l.size(), 255), l.substr(0, 255));
    out.add(row);
  }
  // A failed call hands back no exporting parameter: the caller's return
  // code stays as it was.
  if (s.failRc)
    ctx.fail(s.failRc, s.exception, s.message.empty() ? "execution failed" : s.message);
  else if (uint32_t w = ctx.wantedLength("ORQ_RETCODE"))
    ctx.setText("ORQ_RETCODE", formatRetcode(s.retcode, w));
  call.retcode = s.retcode;
  call.failRc = s.failRc;
  // Comes last because the call is moved away; return code and failure must be filled in before.
  ts.scripts().record(std::move(call));
}

void notify(CallContext& ctx, TableSim& ts) {
  auto params = paramList(ctx);
  ActionCall call;
  call.kind = ActionKind::Notify;
  call.params = params;
  // Both tables are optional; one the caller did not pass leaves its list empty.
  for (auto [name, into] :
       {std::pair{"ORQ_RECIPIENTS", &call.recipients}, std::pair{"ORQ_MAIL", &call.mail}})
    if (Rows* r = ctx.table(name))
      for (uint32_t i = 0; i < r->count; ++i) into->push_back(trimRight(std::string(r->row(i))));
  // Takes a prepared result, if there is one, which then also overrides the check for a missing
  // recipient below.
  std::optional<ActionScript> script = ts.scripts().take(ActionKind::Notify, params);
  ActionScript s;
  if (script)
    s = *script;
  else if (trimRight(ctx.text("ORQ_RECIPIENT")).empty() && call.recipients.empty())
    s.retcode = 4;  // a mail without a recipient is not sent
  if (s.failRc)
    ctx.fail(s.failRc, s.exception, s.message.empty() ? "mail not sent" : s.message);
  else if (uint32_t w = ctx.wantedLength("ORQ_RETCODE"))
    ctx.setText("ORQ_RETCODE", formatRetcode(s.retcode, w));
  // Recorded for failed and successful mails alike, with the outcome the caller was given.
  call.retcode = s.retcode;
  call.failRc = s.failRc;
  ts.scripts().record(std::move(call));
}

// ---------------------------------------------------------------------------

std::vector<std::string> importsOf(const std::string& t) {
  // These lists must agree with what the handlers read; `systemMap` reads no parameter at all.
  if (t == "map") return {};
  if (t == "alerts") return {"ORQ_ORIGIN", "ORQ_LANGUAGE"};
  if (t == "r3actn") return {"ORQ_ORIGIN", "ORQ_ACTION"};
  if (t == "period") return {"ORQ_ORIGIN", "ORQ_PERIOD_START", "ORQ_PERIOD_END", "ORQ_FUNCTION"};
  if (t == "output") return {"ORQ_ORIGIN", "ORQ_NUMBER", "ORQ_PERIOD_START", "ORQ_PERIOD_END"};
  if (t == "perf") return {"ORQ_ORIGIN", "ORQ_PERIOD_START", "ORQ_PERIOD_END", "ORQ_INSTANCE"};
  if (t == "trans") return {"ORQ_ORIGIN", "ORQ_PERIOD_START", "ORQ_PERIOD_END", "ORQ_AGGREGATE"};
  // Derived from the filters that `detail` reads, so the two cannot drift apart. "ctslog" gives
  // ORQ_ORIGIN, ORQ_TRANSPORT, ORQ_LOGNAME.
  if (const DetailSpec* d = detailSpec(t)) {
    std::vector<std::string> out{"ORQ_ORIGIN"};
    for (const DetailFilter& f : d->filters) out.push_back(f.param);
    return out;
  }
  const TableDesc* desc = findTable(t);
  // The same test sends a table to `periodWindow` in `registerFunctions`; both have to change
  // together.
  if (desc && desc->subsystem == 6) return {"ORQ_ORIGIN", "ORQ_PERIOD_START", "ORQ_PERIOD_END"};
  return {"ORQ_ORIGIN"};
}

}  // namespace

// Gives each table a handler, then adds the three functions that have no table of their own. The
// handlers hold `self` as a shared pointer, so the TableSim lives at least as long as the registry
// keeps them.
void TableSim::registerFunctions(const std::shared_ptr<TableSim>& self,
                                 FunctionRegistry& registry) {
  for (const TableDesc* t : allTables()) {
    const std::string s = t->shortName;
    // Tables with a handler of their own are tested first, then those with filters, then period
    // tables; whatever is left is a plain snapshot.
    std::function<void(CallContext&, TableSim&, const TableDesc&)> fn;
    if (s == "alerts")
      fn = alertRows;
    else if (s == "r3actn")
      fn = alertAction;
    else if (s == "map")
      fn = systemMap;
    else if (s == "sys")
      fn = config;
    else if (s == "period")
      fn = setPeriod;
    else if (const DetailSpec* d = detailSpec(s))
      fn = [d](CallContext& c, TableSim& ts, const TableDesc& td) { detail(c, ts, td, *d); };
    else if (t->subsystem == 6)
      fn = periodWindow;
    else
      fn = snapshot;
    std::string fm = t->functionModule;
    // The result table is named after the part from "ORQ_" on: "/VANTOR/ORQ_MAP" gives "ORQ_MAP".
    // A function module name without "ORQ_" would make `substr` throw.
    registry.add(FunctionSpec{fm, importsOf(s), fm.substr(fm.find("ORQ_")), &t->record,
                              [self, t, fn](CallContext& ctx) { fn(ctx, *self, *t); }});
  }
  registry.add(FunctionSpec{"/VANTOR/ORQ_GET_TEXT",
                            {"ORQ_TEXT_ID", "ORQ_LANGUAGE"},
                            "ORQ_TEXTS",
                            &kGetTextRecord,
                            [self](CallContext& ctx) { getText(ctx, *self); }});
  // The utilities do not read metadata: no import list, no described table.
  registry.add(FunctionSpec{
      "/VANTOR/ORQ_EXECUTE", {}, "ORQ_REPORT_TABLE", nullptr, [self](CallContext& ctx) {
        execute(ctx, *self);
      }});
  registry.add(FunctionSpec{
      "/VANTOR/ORQ_NOTIFY", {}, "", nullptr, [self](CallContext& ctx) { notify(ctx, *self); }});
}

namespace {
// Guards `g_registered`, which simulators on different threads may share.
std::mutex g_registeredMutex;
// Weak pointers, so an entry here does not keep the tables of a finished simulator alive.
std::map<const SapSim*, std::weak_ptr<TableSim>> g_registered;
}  // namespace

std::shared_ptr<TableSim> registerTableFunctions(SapSim& sim, TableSimOptions opts) {
  auto ts = std::make_shared<TableSim>(subnodesOf(sim.config()), std::move(opts));
  TableSim::registerFunctions(ts, sim.functions());
  // Holds the tables weakly and gives nullopt both for lines that are not theirs and once the
  // tables are gone.
  sim.addControlExtension([weak = std::weak_ptr<TableSim>(ts)](
                              const std::string& line, bool& ok) -> std::optional<std::string> {
    if (!TableSim::isControlCommand(line)) return std::nullopt;
    auto tables = weak.lock();
    if (!tables) return std::nullopt;
    return tables->control(line, ok);
  });
  std::lock_guard lk(g_registeredMutex);
  // Clears out entries of simulators that are gone, so the map does not grow with each new one.
  std::erase_if(g_registered, [](const auto& e) { return e.second.expired(); });
  // Registering again for the same address replaces the earlier entry, so `tablesOf` finds the
  // latest tables.
  g_registered[&sim] = ts;
  return ts;
}

std::shared_ptr<TableSim> tablesOf(const SapSim& sim) {
  std::lock_guard lk(g_registeredMutex);
  auto it = g_registered.find(&sim);
  // Null for a simulator that was not registered and for one whose tables no longer exist.
  return it == g_registered.end() ? nullptr : it->second.lock();
}

}  // namespace qvn::sapsim
