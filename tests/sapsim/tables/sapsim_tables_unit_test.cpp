// The stores and formats behind the simulator's data function modules, without
// a connection: time stamps and windows, the fixture text, records, the row
// store's windows, the alert store, the action scripts, fixture loading.
#include "config.h"
#include "table_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>

using namespace qvn;
using namespace qvn::sapsim;
using namespace std::chrono;

namespace {

// A malformed stamp is recorded as a non-fatal failure and the default time comes back instead.
// The calling test therefore runs on and never dereferences an empty optional.
SimTime at(const char* stamp) {
  auto t = parseStamp(stamp);
  EXPECT_TRUE(t) << stamp;
  return t.value_or(SimTime{});
}

// The tests take their subnodes from the default fixture directory and index the result as
// nodes[1] and nodes[2], so that configuration must describe at least three. Both load checks are
// non-fatal, so a broken fixture shows here first and then again in the test that called.
std::vector<SimSubnode> demoSubnodes() {
  SystemConfig cfg;
  std::vector<std::string> errors;
  EXPECT_TRUE(loadFixtureDir(defaultFixtureDir(), cfg, errors));
  EXPECT_TRUE(errors.empty());
  return subnodesOf(cfg);
}

// ---------------------------------------------------------------------------
// Time stamps

TEST(SimTime, StampsRoundTripAndTagsCountAsWholeSeconds) {
  // The digits are century, year, month, day, hour, minute, second and milliseconds. A leading 1
  // means 20xx and a leading 0 means 19xx, so this stamp is 5 March 2024, 14:07:09.123.
  SimTime t = at("1240305140709123");
  EXPECT_EQ(formatStamp(t), "1240305140709123");
  // 123 ms plus 877 ms makes exactly one second, so the carry must move 09 to 10 and leave the
  // milliseconds at 000.
  EXPECT_EQ(formatStamp(t + milliseconds(877)), "1240305140710000");
  // A tag replaces the milliseconds: the bound is the whole second.
  EXPECT_EQ(at("1240305140709HST"), at("1240305140709000"));
  EXPECT_EQ(at("1240305140709SIT"), at("1240305140709000"));
  EXPECT_TRUE(isTaggedStamp("1240305140709HST"));
  EXPECT_FALSE(isTaggedStamp("1240305140709123"));
  EXPECT_EQ(formatStamp(at("0991231235959999")), "0991231235959999");  // 1999
}

TEST(SimTime, MalformedStampsAreRefused) {
  // Each entry breaks one rule: month zero, 15 characters, 17 characters, month 13, a day the
  // month lacks, hour 25, second 60, a letter among the digits, a digit inside the tag, and
  // nothing at all. The all-zero stamp is refused here although parseWindow accepts it as an open
  // bound.
  for (const char* bad :
       {"0000000000000000", "124030514070912", "12403051407091234", "1241305140709123",
        "1240230140709123" /* 30 February */, "1240305250709123", "1240305140760123",
        "12403051407x9123", "1240305140709H1T", ""})
    EXPECT_FALSE(parseStamp(bad)) << bad;
}

TEST(SimTime, FixtureTimesAreStampsNowOrSignedOffsets) {
  SimTime base = at("1240305120000000");
  struct Case {
    const char* text;
    std::optional<SimTime> want;
  };
  // Offsets are added to the base passed in, not to the clock, which keeps the expected values
  // exact. Units may be chained, so -1h30m is 90 minutes back. The sign is compulsory: "5m" gives
  // no time, and neither does a sign without a number or with an unknown unit.
  const Case cases[] = {
      {"now", base},
      {"-5m", base - minutes(5)},
      {"-1h30m", base - minutes(90)},
      {"+2d", base + hours(48)},
      {"-10s", base - seconds(10)},
      {"1240101000000000", at("1240101000000000")},
      {"5m", std::nullopt},
      {"-5x", std::nullopt},
      {"-", std::nullopt},
      {"-m", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFixtureTime(c.text, base), c.want) << c.text;
  // Durations follow the opposite rule to offsets: they carry no sign, and a signed one is
  // refused.
  EXPECT_EQ(parseDuration("15m"), seconds(900));
  EXPECT_EQ(parseDuration("-15m"), std::nullopt);
}

TEST(SimTime, WindowsAreHalfOpenAndEmptyBoundsAreOpen) {
  // The same window is parsed into again and again, so each successful call has to replace both
  // bounds and not only those it was given.
  Window w;
  ASSERT_EQ(parseWindow(std::string("1240305120000000"), std::string("1240305130000000"), w),
            WindowError::None);
  EXPECT_TRUE(w.contains(at("1240305120000000")));
  EXPECT_TRUE(w.contains(at("1240305125959999")));
  EXPECT_FALSE(w.contains(at("1240305130000000")));
  EXPECT_FALSE(w.contains(at("1240305115959999")));
  ASSERT_EQ(parseWindow(std::nullopt, std::string(""), w), WindowError::None);
  // This stamp is 1 January 1901. It lies inside only if the start of 5 March 2024 from the first
  // call has been cleared.
  EXPECT_TRUE(w.contains(at("0010101000000000")));
  ASSERT_EQ(parseWindow(std::string("0000000000000000"), std::string("1240305130000000"), w),
            WindowError::None);
  // An all-zero start counts as no bound, just like a missing or empty one, so the optional stays
  // empty.
  EXPECT_FALSE(w.start);
  EXPECT_EQ(parseWindow(std::string("yesterday"), std::nullopt, w), WindowError::BadStart);
  EXPECT_EQ(parseWindow(std::nullopt, std::string("1249999"), w), WindowError::BadEnd);
}

// ---------------------------------------------------------------------------
// Fixture text

TEST(FixtureText, ReadsKeywordsWordsValuesQuotesAndContinuations) {
  auto ft = parseFixtureText(
      "# comment\n"
      "row node=A at=-5m  message=\"two words # not a comment\" # a comment\n"
      "    text=\"quote \\\" backslash \\\\ tab\\t hex\\x41\"\n"
      "\n"
      "TEXT 901 \"Lost connection\" lang=e\n"
      "execute line=a line=b\n",
      "f.txt");
  // The streamed message is evaluated only when the assertion fails, so front() is never called on
  // an empty list.
  ASSERT_TRUE(ft.errors.empty()) << ft.errors.front();
  ASSERT_EQ(ft.directives.size(), 3u);
  const Directive& row = ft.directives[0];
  EXPECT_EQ(row.keyword, "row");
  EXPECT_EQ(row.line, 2);
  EXPECT_EQ(*row.find("node"), "A");
  EXPECT_EQ(*row.find("message"), "two words # not a comment");
  EXPECT_EQ(*row.find("text"), "quote \" backslash \\ tab\t hexA");
  const Directive& text = ft.directives[1];
  // The keyword was written TEXT, so keywords are folded to lower case while words and values keep
  // theirs.
  EXPECT_EQ(text.keyword, "text");
  // Items without an equals sign become positional words in their written order, with quotes
  // removed. They are kept apart from the key=value pairs.
  EXPECT_EQ(text.words, (std::vector<std::string>{"901", "Lost connection"}));
  EXPECT_EQ(*text.find("lang"), "e");
  EXPECT_EQ(ft.directives[2].values.size(), 2u);  // repeated keys are kept in order
}

TEST(FixtureText, BadLinesNameFileAndLineAndTheRestIsRead) {
  auto ft = parseFixtureText(
      "row a=\"unterminated\n"
      "row spoilt=1\n"
      "  b=\"\\q\"\n"  // continues "row spoilt=1" with an unknown escape: neither is taken
      "=value\n"
      "row c=\"\\x4\"\n"
      "row last=1\n",
      "bad.txt");
  ASSERT_EQ(ft.errors.size(), 4u);
  EXPECT_EQ(ft.errors[0].rfind("bad.txt:1: ", 0), 0u) << ft.errors[0];
  EXPECT_EQ(ft.errors[1].rfind("bad.txt:3: ", 0), 0u) << ft.errors[1];
  EXPECT_EQ(ft.errors[2].rfind("bad.txt:4: ", 0), 0u) << ft.errors[2];
  EXPECT_EQ(ft.errors[3].rfind("bad.txt:5: ", 0), 0u) << ft.errors[3];
  ASSERT_EQ(ft.directives.size(), 1u);
  EXPECT_EQ(ft.directives[0].line, 6);
  // An indented line needs a directive above it to continue. As the first line of a text it has
  // none and is an error.
  auto lone = parseFixtureText("  indented=1\n", "x");
  ASSERT_EQ(lone.errors.size(), 1u);
  EXPECT_NE(lone.errors[0].find("x:1: "), std::string::npos);
}

TEST(FixtureText, QuotedValuesReadBackUnchanged) {
  // The values cover what the format itself gives a meaning to: blanks, quotes, backslashes, the
  // comment sign, the equals sign and line ends. A raw line end would split the directive in two,
  // so quoting has to escape it.
  for (std::string v :
       {"plain", "two words", "", "a\"b", "back\\slash", "hash#", "eq=", "new\nline", "\x01\x7f"}) {
    auto ft = parseFixtureText("k v=" + quoteFixtureValue(v), "q");
    ASSERT_TRUE(ft.errors.empty()) << v;
    ASSERT_EQ(ft.directives.size(), 1u);
    EXPECT_EQ(*ft.directives[0].find("v"), v);
  }
}

// ---------------------------------------------------------------------------
// Records

TEST(RecordBuf, FillsColumnsInTheAgentsLayout) {
  const TableDesc& t = *findTable("r3actn");
  // A fresh record already has its full size, and set() writes into place at the column's offset.
  // Columns can therefore be filled in any order.
  RecordBuf r(t.record);
  EXPECT_EQ(r.bytes().size(), static_cast<size_t>(t.recordSize()));
  ASSERT_TRUE(r.set("action", "CLOSE1 4711"));
  ASSERT_TRUE(r.set("returncode", "-4"));
  EXPECT_EQ(r.bytes().substr(75, 12), "CLOSE1 4711 ");  // blank-padded
  int32_t rc;
  // The integer is copied out with memcpy, because reading it through a cast pointer into a
  // character buffer would break the aliasing rules and might be misaligned.
  std::memcpy(&rc, r.bytes().data() + findColumn(t.record, "returncode")->offset, 4);
  EXPECT_EQ(rc, -4);                // native int at its offset
  // Gaps between columns hold zero bytes, while text columns are padded with blanks. Here the
  // integer starts at offset 796, a multiple of four.
  EXPECT_EQ(r.bytes()[795], '\0');  // the byte before returncode
  EXPECT_EQ(r.text("action"), "CLOSE1 4711");
  std::string error;
  // set() refuses a value that is too wide, is not fully numeric or names an unknown column, and
  // the error text names the column. It does not shorten anything, whereas put() below cuts text
  // to fit.
  EXPECT_FALSE(r.set("sysid", "ABCD", &error));
  EXPECT_NE(error.find("sysid"), std::string::npos);
  EXPECT_FALSE(r.set("returncode", "4x", &error));
  EXPECT_FALSE(r.set("nosuch", "1", &error));
  // packed() has the length of the structure, which is computed separately from recordSize(), the
  // length of bytes(). The two forms must not be exchanged.
  EXPECT_EQ(r.packed().size(), static_cast<size_t>(t.structureLength()));
  // A UTF-8 column is never cut inside a character.
  r.put("umessage", std::string(299, 'a') + "\xC3\xBC");
  // The value is 301 bytes long and ends in a two-byte character. That character is dropped whole,
  // so 299 bytes remain and no stray lead byte is left in the column.
  EXPECT_EQ(r.text("umessage"), std::string(299, 'a'));
  // The last character takes three bytes, making five in all. A limit of 4 would split it, so the
  // cut falls back to 2 bytes, while a limit of 5 keeps everything.
  EXPECT_EQ(cutUtf8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(cutUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST(DemoRows, EveryTableGetsStableRowsOfItsSubnode) {
  auto nodes = demoSubnodes();
  ASSERT_FALSE(nodes.empty());
  for (const TableDesc* t : allTables()) {
    // A demo row depends on nothing but this context. Two calls with equal contexts must agree
    // byte for byte, otherwise repeated reads of one window would return different rows.
    DemoContext ctx;
    ctx.table = t;
    ctx.subnode = &nodes[1];
    ctx.seed = 7;
    ctx.index = 3;
    ctx.moment = at("1240305120000000");
    RecordBuf a = makeDemoRow(ctx), b = makeDemoRow(ctx);
    EXPECT_EQ(a.bytes(), b.bytes()) << t->shortName;
    EXPECT_EQ(a.text("originnode"), nodes[1].name) << t->shortName;
    if (a.has("sysid")) {
      EXPECT_EQ(a.text("sysid"), "DEV") << t->shortName;
    }
    ctx.index = 4;
    // The index alone has to make rows differ, since neighbouring rows share table, subnode, seed
    // and moment here.
    EXPECT_NE(makeDemoRow(ctx).bytes(), a.bytes()) << t->shortName;
    // Tables without an event time column return an empty name and skip the check. In the others
    // the column must hold exactly the moment of the context.
    std::string ev = eventTimeColumn(*t);
    if (!ev.empty()) {
      EXPECT_EQ(a.text(ev), "1240305120000000") << t->shortName;
    }
  }
}

TEST(DemoRows, UTF8CompanionsFollowTheirColumnEvenWithShortenedNames) {
  struct Case {
    const char* table;
    const char* column;
    const char* base;
  };
  // A companion's name is "u" plus the base name, cut to ten characters: udepartment becomes
  // udepartmen, which must still lead back to department. An empty base means the column is no
  // companion, even where its name merely looks like an ordinary word.
  const Case cases[] = {
      {"dumps", "uprogram", "program"},
      {"spool", "udepartmen", "department"},
      {"updates", "ustatusdsc", "statusdscr"},
      {"usrinfo", "ucostcente", "costcenter"},
      {"jobs", "uname", "name"},
      {"alerts", "umessage", "message"},
      {"alerts", "monset", ""},
      {"dumps", "program", ""},
      {"mtstate", "monitor", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(companionBase(findTable(c.table)->record, c.column), c.base)
        << c.table << "." << c.column;
  // A fixture that sets the column sets its companion too, unless it sets both.
  const TableDesc& output = *findTable("output");
  RecordBuf r(output.record);
  r.put("department", "Logistics");
  r.put("title", "Report");
  r.put("utitle", "Bericht");
  // The list names the columns that were set explicitly. utitle is in it and keeps its own text,
  // while udepartmen is not and is filled from department.
  fillCompanions(r, {"department", "title", "utitle"});
  EXPECT_EQ(r.text("udepartmen"), "Logistics");
  EXPECT_EQ(r.text("utitle"), "Bericht");
}

// ---------------------------------------------------------------------------
// Row store

TEST(RowStore, FixtureRowsFallIntoTheWindowsThatHoldTheirMoment) {
  auto nodes = demoSubnodes();
  const TableDesc& t = *findTable("dumps");
  RowStore store(nodes, 1, at("1240305120000000"));
  // Generation has to be off here, because generated rows would add to the counts expected below.
  store.setGeneration(t, {});  // fixture rows only
  // The rows lie at 11:50, 12:00 and 12:10 on 1 January 2001. Their records are blank, so the
  // moment passed beside the bytes is what places them.
  for (const char* m : {"1010101115000000", "1010101120000000", "1010101121000000"})
    store.add(t, {nodes[1].name, at(m), RecordBuf(t.record).bytes()});
  // This row shares the 12:00 moment but belongs to another subnode. Any window around 12:00 would
  // count one too many if the subnode were ignored.
  store.add(t, {nodes[2].name, at("1010101120000000"), RecordBuf(t.record).bytes()});
  struct Case {
    const char* start;
    const char* end;
    size_t rows;
  };
  // The start belongs to the window and the end does not: 12:00 to 12:10 holds one row, and 11:50
  // to 12:10 holds two. A start one millisecond after 12:00 leaves only the 12:10 row.
  const Case cases[] = {
      {"1010101100000000", "1010101110000000", 0},  // before
      {"1010101110000000", "1010101130000000", 3},  // around all
      {"1010101120000000", "1010101121000000", 1},  // the end is not in it
      {"1010101115000000", "1010101120000000", 1},
      {"1010101115000HST", "1010101121000HST", 2},
      {"1010101115900SIT", "1010101120100SIT", 1},
      {"", "1010101120000000", 1},                  // open start
      {"1010101120000001", "", 1},                  // open end
      {"1010101130000000", "1010101140000000", 0},  // after
  };
  for (const auto& c : cases) {
    Window w;
    ASSERT_EQ(parseWindow(std::string(c.start), std::string(c.end), w), WindowError::None);
    EXPECT_EQ(store.events(t, nodes[1], w, at("1240305120000000"), 100).size(), c.rows)
        << c.start << " " << c.end;
  }
}

TEST(RowStore, GeneratedEventsSplitExactlyOverAdjoiningWindows) {
  auto nodes = demoSubnodes();
  const TableDesc& t = *findTable("slog");
  SimTime base = at("1240305120000000");
  RowStore store(nodes, 1, base);
  // The first member is the row count and the second the interval, so this asks for no fixed
  // number of rows but one event every five minutes.
  store.setGeneration(t, {0, minutes(5)});
  SimTime now = base + hours(1);
  // The window opens 30 hours back, well before the first generated row, and closes one second
  // after now. Because the end is exclusive, a row exactly at now would otherwise be lost.
  Window all{base - hours(30), now + seconds(1)};
  auto every = store.events(t, nodes[1], all, now, 10000);
  // A day before the start up to now, one row every 5 minutes.
  EXPECT_GE(every.size(), 12u * 25u - 1u);
  // From 24 hours before the start to one hour after it is 25 hours, at 12 rows an hour about 300.
  // One row either way is allowed for where the first and last fall.
  EXPECT_LE(every.size(), 12u * 25u + 1u);
  EXPECT_GE(every.front().at, base - hours(24));
  EXPECT_LE(every.back().at, now);
  // Windows that join without gap or overlap see every row once.
  std::vector<SimTime> seen;
  // 777 seconds is no multiple of the 300-second interval, so window edges keep shifting against
  // the rows. A row placed relative to the window instead of to fixed time would appear twice or
  // go missing.
  for (SimTime s = base - hours(30); s < now + seconds(1); s += seconds(777)) {
    Window w{s, s + seconds(777)};
    for (auto& e : store.events(t, nodes[1], w, now, 10000)) seen.push_back(e.at);
  }
  ASSERT_EQ(seen.size(), every.size());
  // Equal counts alone could hide one lost and one doubled row, so the moments are compared in
  // order too.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], every[i].at);
  // The same window gives the same rows; the limit keeps the latest.
  auto again = store.events(t, nodes[1], all, now, 10000);
  EXPECT_EQ(again.back().bytes, every.back().bytes);
  auto last3 = store.events(t, nodes[1], all, now, 3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3.back().at, every.back().at);
  // Nothing after now.
  EXPECT_TRUE(store.events(t, nodes[1], Window{now + seconds(1), std::nullopt}, now, 100).empty());
}

// ---------------------------------------------------------------------------
// Alert store

struct AlertRow {
  RecordBuf r;
  // The raw bytes returned by the store are laid over the alerts layout, so columns can be read by
  // name.
  explicit AlertRow(const std::string& b) : r(findTable("alerts")->record, b) {}
};

TEST(AlertStore, ChangesGetLaterTimesAndDeletionsAreListedForAWhile) {
  auto nodes = demoSubnodes();
  AlertStore store(nodes);
  SimTime now = at("1240305120000000");
  auto a = store.add({{"node", nodes[2].name}, {"message", "disk full"}, {"severity", "3"}}, now);
  ASSERT_TRUE(a.ok) << a.error;
  // The node may be left out. Such an alert still counts as open and is found at the end by asking
  // for rows with an empty subnode name.
  auto b = store.add({{"message", "other"}}, now);
  ASSERT_TRUE(b.ok);
  EXPECT_NE(a.number, b.number);
  // The three refusals are an unknown subnode, a number already taken and a severity that is not a
  // number. None of them may leave an alert behind, as the single row counted below confirms.
  EXPECT_FALSE(store.add({{"node", "NOSUCH"}}, now).ok);
  EXPECT_FALSE(store.add({{"aluniqnum", std::to_string(a.number)}}, now).ok);  // in use
  EXPECT_FALSE(store.add({{"severity", "high"}}, now).ok);

  auto rows = store.rows(nodes[2].name, now);
  ASSERT_EQ(rows.size(), 1u);
  AlertRow first(rows[0]);
  EXPECT_EQ(first.r.text("message"), "disk full");
  // Only message was given, so the store itself fills the companion column. In the same way
  // instance comes from the subnode.
  EXPECT_EQ(first.r.text("umessage"), "disk full");
  EXPECT_EQ(first.r.text("instance"), nodes[2].instance);
  EXPECT_EQ(first.r.text("alerttime"), "1240305120000000");

  // A change in the same millisecond still gets a later alerttime.
  ASSERT_TRUE(store.change(a.number, {{"severity", "1"}}, now).ok);
  AlertRow changed(store.rows(nodes[2].name, now)[0]);
  // Stamps are digits of fixed width, so comparing them as text orders them by time.
  EXPECT_GT(changed.r.text("alerttime"), first.r.text("alerttime"));
  EXPECT_EQ(changed.r.integer("severity"), 1);
  EXPECT_FALSE(store.change(a.number, {{"node", nodes[1].name}}, now).ok);  // the key stays
  EXPECT_FALSE(store.change(99999, {{"severity", "1"}}, now).ok);

  store.setDeletionRetention(minutes(10));
  ASSERT_TRUE(store.remove(a.number, now));
  EXPECT_FALSE(store.remove(a.number, now));
  // The deleted alert stays listed with its number and an alerttime of all nines, which marks the
  // deletion. With a retention of ten minutes it is still there after nine and gone at exactly
  // ten.
  rows = store.rows(nodes[2].name, now + minutes(9));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(AlertRow(rows[0]).r.text("alerttime"), "9999999999999999");
  EXPECT_EQ(AlertRow(rows[0]).r.integer("aluniqnum"), a.number);
  EXPECT_TRUE(store.rows(nodes[2].name, now + minutes(10)).empty());
  EXPECT_EQ(store.rows("", now + minutes(10)).size(), 1u);  // b is still open
}

TEST(AlertStore, ActionsCloseResetOrRefuse) {
  auto nodes = demoSubnodes();
  AlertStore store(nodes);
  SimTime now = at("1240305120000000");
  int32_t n1 = store.add({{"node", nodes[1].name}}, now).number;
  int32_t n2 = store.add({{"node", nodes[1].name}}, now).number;
  int32_t n3 = store.add({{"node", nodes[2].name}}, now).number;
  int32_t n4 = store.add({{"node", nodes[2].name}}, now).number;
  const RecordDesc& rec = findTable("r3actn")->record;
  // Wraps act() for actions that must answer with exactly one row. at() throws on an empty answer,
  // where plain indexing would be undefined.
  auto one = [&](const SimSubnode& sn, const std::string& action) {
    auto rows = store.act(sn, action, now);
    EXPECT_EQ(rows.size(), 1u) << action;
    return RecordBuf(rec, rows.at(0));
  };
  struct Case {
    const SimSubnode* node;
    std::string action;
    int32_t rc;
    std::string number;  // characters 5-14 of returnvalu, trimmed
  };
  // The cases share one store and depend on their order: the second closes the same alert as the
  // first and gets 4 for that reason. 0 means done, and 8 means the action is unknown or its
  // number is missing or malformed.
  const Case cases[] = {
      {&nodes[1], "CLOSE1 " + std::to_string(n1), 0, std::to_string(n1)},
      {&nodes[1], "CLOSE1 " + std::to_string(n1), 4, std::to_string(n1)},  // no longer open
      {&nodes[2], "reset1 " + std::to_string(n3), 0, std::to_string(n3)},  // any subnode, any case
      {&nodes[1], "CLOSE1", 8, ""},
      {&nodes[1], "CLOSE1 x", 8, ""},
      {&nodes[1], "SHOUT 1", 8, ""},
      {&nodes[1], "", 8, ""},
  };
  for (const auto& c : cases) {
    RecordBuf r = one(*c.node, c.action);
    EXPECT_EQ(r.integer("returncode"), c.rc) << c.action;
    // text() drops trailing blanks, so a value without a number comes back as just "DEV". Fourteen
    // added blanks make it 17 long, enough for substr(4, 10), which would throw on a string of
    // three.
    std::string value = r.text("returnvalu") + std::string(14, ' ');
    EXPECT_EQ(value.substr(0, 3), "DEV") << c.action;
    std::string number = value.substr(4, 10);
    while (!number.empty() && number.back() == ' ') number.pop_back();
    EXPECT_EQ(number, c.number) << c.action;
    EXPECT_EQ(r.text("originnode"), c.node->name);
  }
  // CLOSEA: every open alert of the subnode, then a row with a blank number.
  auto rows = store.act(nodes[1], "CLOSEA", now);
  // n1 was closed by the first case, so only n2 is left on this subnode: one row for it plus the
  // closing row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(RecordBuf(rec, rows[0]).text("returnvalu").substr(4), std::to_string(n2));
  EXPECT_EQ(RecordBuf(rec, rows[1]).text("returnvalu"), "DEV");
  EXPECT_EQ(RecordBuf(rec, rows[1]).text("action"), "CLOSEA");
  std::set<int32_t> open;
  for (auto& b : store.open()) open.insert(*AlertRow(b).r.integer("aluniqnum"));
  // n3 was reset and no longer counts as open. n4 survives because CLOSEA was sent to a different
  // subnode.
  EXPECT_EQ(open, std::set<int32_t>{n4});
}

// ---------------------------------------------------------------------------
// Action scripts

TEST(ActionScripts, NewestMatchingScriptWinsAndTimesUseItUp) {
  ActionScripts s;
  ActionScript any;
  any.retcode = 1;
  // The script without conditions is added first and matches every call. It serves as the fallback
  // whenever the newer, narrower one does not match or has run out.
  s.add(ActionKind::Execute, any);
  ActionScript abap;
  abap.when = {{"orq_abap", "ZREP"}};
  abap.retcode = 4;
  abap.times = 2;
  s.add(ActionKind::Execute, abap);
  // Names and values match regardless of case and of trailing blanks: orq_abap=ZREP matches
  // ORQ_ABAP with "zrep  ".
  std::vector<std::pair<std::string, std::string>> zrep{{"ORQ_ABAP", "zrep  "}},
      other{{"ORQ_ABAP", "OTHER"}};
  EXPECT_EQ(s.take(ActionKind::Execute, zrep)->retcode, 4);
  // A call that does not match uses up none of the two permitted times, so the next zrep call
  // still gets 4 and only the one after it falls back to 1.
  EXPECT_EQ(s.take(ActionKind::Execute, other)->retcode, 1);
  EXPECT_EQ(s.take(ActionKind::Execute, zrep)->retcode, 4);
  EXPECT_EQ(s.take(ActionKind::Execute, zrep)->retcode, 1);  // used up
  // Scripts are kept by kind, so even the unconditional Execute script does not answer a Notify.
  EXPECT_FALSE(s.take(ActionKind::Notify, zrep));
  // The width is a minimum for zero padding. Longer codes are not cut, and negative ones are not
  // padded.
  EXPECT_EQ(formatRetcode(4, 4), "0004");
  EXPECT_EQ(formatRetcode(12345, 4), "12345");
  EXPECT_EQ(formatRetcode(-1, 4), "-1");
}

// ---------------------------------------------------------------------------
// Fixtures and control commands

TEST(TableSimFixtures, TheShippedFixturesLoadWithoutErrors) {
  TableSim sim(demoSubnodes());
  for (const auto& e : sim.loadErrors()) ADD_FAILURE() << e;
  EXPECT_EQ(sim.alerts().open().size(), 3u);
  EXPECT_EQ(sim.text("901", "E"), "Lost connection to SAP system DEV");
  EXPECT_GT(sim.rows().fixtureCount(*findTable("process")), 10u);
  EXPECT_EQ(sim.rows().generation(*findTable("process")).count, 0);
}

TEST(TableSimFixtures, MalformedLinesAreReportedAndTheRestLoads) {
  TableSimOptions opts;
  // With this setting the simulator starts without fixtures, so the counts at the end come only
  // from the text loaded here.
  opts.fixtureDir = "none";
  TableSim sim(demoSubnodes(), opts);
  auto errors = sim.loadText(
      "row name=x\n"                           // 1: no table yet
      "table nosuch\n"                         // 2
      "table jobs\n"                           // 3
      "row node=DEV-SYS number=12x\n"          // 4: not a number
      "row node=DEV-SYS nosuch=1\n"            // 5: no such column
      "row node=NOSUCH name=A\n"               // 6: no such subnode
      "row node=DEV-SYS at=yesterday\n"        // 7
      "row node=DEV-SYS sysid=TOOLONG\n"       // 8: wider than the column
      "row node=DEV-SYS name=GOOD number=7\n"  // 9: loads
      "generate count=many\n"                  // 10
      "text 900\n"                             // 11
      "execute retcode=x\n"                    // 12
      "execute fail=5\n"                       // 13
      "alert node=DEV-SYS severity=bad\n"      // 14
      "frobnicate\n"                           // 15
      "table r3actn\n"                         // 16
      "row action=X\n"                         // 17: answers come from the alert store
      "alert node=DEV-SYS message=fine\n",     // 18: loads
      "mixed.txt");
  std::vector<int> lines;
  for (const auto& e : errors) {
    ASSERT_EQ(e.rfind("mixed.txt:", 0), 0u) << e;
    // The prefix "mixed.txt:" is ten characters long, so the line number starts there, and atoi
    // stops at the colon after it.
    lines.push_back(std::atoi(e.c_str() + 10));
  }
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 17}));
  EXPECT_EQ(sim.rows().fixtureCount(*findTable("jobs")), 1u);
  EXPECT_EQ(sim.alerts().open().size(), 1u);
  auto missing = sim.loadPath("/nonexistent/fixtures.txt");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].rfind("/nonexistent/fixtures.txt:0: ", 0), 0u);
}

TEST(TableSimControl, CommandsChangeTheStoresAndBadOnesSayWhy) {
  TableSimOptions opts;
  opts.fixtureDir = "none";
  TableSim sim(demoSubnodes(), opts);
  bool ok = false;
  std::string out = sim.control("alert add node=DEV-devapp1_00 message=\"CPU 99%\" severity=3", ok);
  ASSERT_TRUE(ok) << out;
  // Numbering starts at 1000 in an empty store, and the commands below rely on that number.
  EXPECT_EQ(out, "number=1000\n");
  EXPECT_NE(sim.control("alert list", ok).find("message=\"CPU 99%\""), std::string::npos);
  struct Case {
    const char* command;
    bool ok;
  };
  // All commands run against one simulator in this order, so the second delete fails because the
  // first succeeded. A change without values is accepted, but one that touches the alert's number
  // is not. Fixture directives such as table and row are no control commands.
  const Case cases[] = {
      {"alert change 1000 severity=1", true},
      {"alert change 1000", true},
      {"alert change 1000 aluniqnum=5", false},
      {"alert change x severity=1", false},
      {"alert delete 1000", true},
      {"alert delete 1000", false},
      {"alerts period=45", true},
      {"alerts period=0", false},
      {"execute when.ORQ_ABAP=Z retcode=4 line=\"a b\"", true},
      {"execute clear", true},
      {"notify retcode=2 line=x", false},
      {"notify calls", true},
      {"rows add jobs node=DEV-SYS at=-1m name=CTL", true},
      {"rows add QVNJOBS name=ALL", true},
      {"rows clear jobs node=DEV-SYS", true},
      {"rows generate jobs every=0", true},
      {"rows generate jobs every=soon", false},
      {"rows add nosuch x=1", false},
      {"text 900 lang=E System", true},
      {"table jobs", false},
      {"fixture load /nonexistent", false},
      {"row x=1", false},
      {"alert add \"unterminated", false},
  };
  for (const auto& c : cases) {
    std::string o = sim.control(c.command, ok);
    EXPECT_EQ(ok, c.ok) << c.command << " -> " << o;
    if (!c.ok) {
      EXPECT_FALSE(o.empty()) << c.command;
    }
  }
  // The later period=0 was refused and must leave the 45 in place.
  EXPECT_EQ(sim.alerts().period(), 45);
  // One row of DEV-SYS, then one per subnode; the clear took both of DEV-SYS.
  EXPECT_EQ(sim.rows().fixtureCount(*findTable("jobs")), sim.subnodes().size() - 1);
  // Leading blanks and upper case do not matter in recognising a command; its first word decides.
  EXPECT_TRUE(TableSim::isControlCommand("  alert list"));
  EXPECT_TRUE(TableSim::isControlCommand("Execute clear"));
  EXPECT_FALSE(TableSim::isControlCommand("server down all"));
}

}  // namespace
