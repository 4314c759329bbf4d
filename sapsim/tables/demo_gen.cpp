/*
 * Turns a system configuration into subnodes and makes up table rows for them that look real yet
 * can be repeated exactly. A row's seed is mixed from the context's seed, the table, the subnode
 * and the row index; one generator then feeds the columns in record order, with values chosen by
 * column name. After that the event time is set, related columns are made to agree, and UTF-8
 * companion columns are copied from their finished bases. The order of draws decides the result,
 * so a draw added early changes the values after it.
 */
#include "demo_gen.h"

#include "config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qvn::sapsim {

// ---------------------------------------------------------------------------
// Subnodes

std::vector<SimSubnode> subnodesOf(const SystemConfig& cfg) {
  std::vector<SimSubnode> out;
  const AppServer* central = cfg.servers.empty() ? nullptr : &cfg.servers.front();
  // Looks for the server behind a host row whose product starts with ST: the part of the server
  // name before its first underscore must occur in the host name. For devapp1_DEV_00 that part is
  // devapp1, which DEV-devapp1_00 contains. The last match wins; without one the first server
  // stays, and without servers the pointer stays null.
  for (const HostRow& h : cfg.hosts)
    if (h.product.rfind("ST", 0) == 0)
      for (const AppServer& s : cfg.servers)
        if (h.name.find(s.name.substr(0, s.name.find('_'))) != std::string::npos) central = &s;
  for (const HostRow& h : cfg.hosts) {
    SimSubnode n;
    n.name = h.name;
    n.sid = h.name.substr(0, 3);
    n.product = h.product;
    // The group marker is tested before the product, so a name with :Grp is a group even if its
    // product is SYS.
    n.kind = h.name.find(":Grp") != std::string::npos
                 ? "group"
                 : (h.product == "SYS" ? "system" : "instance");
    // These values are final for groups and systems; an instance row replaces them below with
    // those from its own name.
    if (central) {
      n.instance = central->name;
      n.host = central->name.substr(0, central->name.find('_'));
      n.sysnr = central->sysnr;
    }
    if (n.kind == "instance") {
      // "DEV-devapp1_00" names the instance of host devapp1, number 00.
      std::string rest = h.name.size() > 4 ? h.name.substr(4) : h.name;
      // DEV-devapp1_00 has lost its first four characters; the last underscore splits the rest
      // into host devapp1 and number 00, and the instance becomes devapp1_DEV_00. Using the last
      // underscore lets the host name contain others. Without an underscore the whole rest is the
      // host and the number is 00.
      size_t us = rest.rfind('_');
      std::string host = us == std::string::npos ? rest : rest.substr(0, us);
      std::string nr = us == std::string::npos ? "00" : rest.substr(us + 1);
      n.host = host;
      n.sysnr = nr;
      n.instance = host + "_" + n.sid + "_" + nr;
      for (const AppServer& s : cfg.servers)
        if (s.name == n.instance) n.sysnr = s.sysnr;
    }
    // Cut only after the comparison with the server names, so a configured name longer than 20
    // characters can still match.
    if (n.instance.size() > 20) n.instance.resize(20);
    out.push_back(std::move(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Generator

uint64_t DemoRng::next() {
  // These are the steps of SplitMix64: the state advances by a fixed amount and a copy of it is
  // scrambled, so the sequence depends on nothing but the seed. The unsigned arithmetic is meant
  // to wrap.
  uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int DemoRng::range(int lo, int hi) {
  // Both ends are included, so range(0, 3) has four outcomes. When hi is not above lo, no number
  // is drawn and the generator's state stays where it was.
  if (hi <= lo) return lo;
  return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
}

uint64_t hashText(std::string_view text, uint64_t h) {
  // FNV-1a: xor first, then multiply. The start value comes from the caller, so the hash of one
  // text can be the start for the next, as makeDemoRow does with the table and subnode names. The
  // cast keeps bytes above 0x7F from being sign-extended where char is signed; empty text returns
  // h unchanged.
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

const char* const kUsers[] = {"DDIC",     "SAPSYS",  "BATCHUSR", "JSMITH",
                              "MMUELLER", "AKOVACS", "LDUBOIS",  "TNAKAMURA"};
struct FullName {
  const char* ascii;
  const char* utf8;
};
// makeDemoRow finds the UTF-8 form by the ASCII one, so the ASCII names must stay unique. Some
// plain letters are written as escapes because a hex escape in C++ runs on over all hex digits
// that follow: an a, c or e typed directly after one would be swallowed by it.
const FullName kFullNames[] = {{"John Smith", "John Smith"},
                               {"Maria Mueller", "Maria M\xC3\xBCller"},
                               {"Andras Kovacs", "Andr\xC3\xA1s Kov\xC3\xA1\x63s"},
                               {"Lea Dubois", "L\xC3\xA9\x61 Dubois"},
                               {"Takeshi Nakamura", "Takeshi Nakamura"},
                               {"Joerg Grosse", "J\xC3\xB6rg Gro\xC3\x9F\x65"}};
const char* const kTcodes[] = {"SM37", "SE38", "VA01", "MM03", "SU01",
                               "ST22", "SM50", "FB01", "SM21", "SPAD"};
const char* const kPrograms[] = {"SAPMSSY1", "RSBTCDEL",           "RSPO1041", "SAPLSPO1",
                                 "RSCOLL00", "ZDEMO_REPORT",       "SAPMV45A", "RSSNAPDL",
                                 "RSM13002", "SAPLSMTR_NAVIGATION"};
const char* const kFunctions[] = {
    "BAPI_USER_GET_DETAIL", "RFC_READ_TABLE", "TH_WPINFO",
    "BDC_INSERT",           "SPOOL_INTERNAL", "IDOC_INBOUND_ASYNCHRONOUS"};
const char* const kJobs[] = {
    "SAP_COLLECTOR_FOR_PERFMONITOR", "SAP_REORG_JOBS",        "SAP_REORG_SPOOL",
    "SAP_REORG_ABAPDUMPS",           "ZDEMO_NIGHTLY_BILLING", "RDDIMPDP",
    "SAP_CCMS_MONI_BATCH_DP"};
const char* const kPhrases[] = {"Processing completed without errors",
                                "Database buffer refreshed",
                                "Connection to partner established",
                                "Document posted",
                                "Spool request created",
                                "Update terminated by user",
                                "Lock table overflow avoided",
                                "Work process restarted",
                                "Program ended with a runtime error",
                                "Logon successful"};
// Picked by row index and not drawn: rows 0 to 14 get different names, and row 15 starts again
// with Program.
const char* const kBuffers[] = {"Program",
                                "CUA",
                                "Screen",
                                "Calendar",
                                "Table definition",
                                "Field description",
                                "Initial records",
                                "Generic key",
                                "Single record",
                                "Export/import",
                                "OTR",
                                "Roll Area",
                                "Paging Area",
                                "Extended Memory",
                                "Heap Memory"};
const char* const kFileSystems[] = {"/",    "/usr/sap/{SID}", "/sapmnt/{SID}", "/oracle/{SID}",
                                    "/tmp", "/usr/sap/trans"};
const char* const kObjects[] = {"PROG", "TABL", "FUGR", "CLAS", "DTEL", "DOMA", "VIEW"};
const char* const kMonitors[] = {"Entire System", "Operating System", "Background Processing",
                                 "Database",      "Buffers",          "Spool System"};

// Plausible values of columns by name, for any table ("*") or one table.
// {SID}, {HOST}, {INST}, {NR} stand for the subnode's values, {N} for a
// number of the row.
struct Choices {
  const char* table;
  const char* column;
  // An empty string is a value like the others: with two entries, one of them empty, about half
  // the rows leave the column blank.
  std::vector<const char*> values;
};
// Built once on the first call and kept until the program ends, so the pointers that choicesOf
// hands out stay valid. demoText comes here only after its own tests by name, so an entry for a
// column answered there has no effect.
const std::vector<Choices>& choices() {
  static const std::vector<Choices> k = {
      {"*", "servtype", {"Dialog", "Background", "Update", "Spool", "RFC"}},
      {"*", "serv_str", {"{HOST}_{SID}_{NR}"}},
      {"*", "opmode", {"Day", "Night"}},
      {"*", "session", {"ZMIGR_VENDORS", "ZLOAD_PRICES", "RM06BBI0", "ZDEMO_ORDERS"}},
      {"*", "queueid", {"2024{N}{N}"}},
      {"*", "scrnnum", {"SAPMF02K 0105", "SAPMM06E 0100", "SAPMV45A 4001"}},
      {"*", "msgnum", {"00344", "00311", "00162"}},
      {"*", "terminal", {"ws-{N}", "pc{N}.demo"}},
      {"*",
       "dumpname",
       {"TIME_OUT", "DBIF_RSQL_SQL_ERROR", "MESSAGE_TYPE_X", "COMPUTE_INT_ZERODIVIDE",
        "CONVT_NO_NUMBER", "RAISE_EXCEPTION"}},
      {"locks", "objname", {"EVVBAKE", "ESINDX", "EMARAE", "EFKKOP"}},
      {"locks", "group", {"E", "X", "S"}},
      {"locks", "argument", {"001{N}", "100{N}"}},
      {"devtrac", "filename", {"dev_w0", "dev_w1", "dev_w2", "dev_disp", "dev_rd", "dev_ms"}},
      {"devtrac", "logcode", {"M", "A", "B", "C"}},
      {"saprout", "filename", {"/usr/sap/saprouter/saprouter.log"}},
      {"dbalogs",
       "filename",
       {"/oracle/{SID}/saptrace/alert_{SID}.log", "/oracle/{SID}/sapbackup/back{SID}.log"}},
      {"numdtl", "object", {"RF_BELEG", "MATERIALNR", "DEBITOR", "RV_BELEG", "BU_PARTNER"}},
      {"numdtl", "subobject", {"1000", "2000", ""}},
      {"numdtl", "range", {"01", "02", "10"}},
      {"numdtl", "fromnum", {"0000000001"}},
      {"numdtl", "tonum", {"0099999999"}},
      {"numdtl", "inttonum", {"0099999999"}},
      {"numdtl", "lastnum", {"00000{N}{N}"}},
      {"*", "telenum", {"+49 6227 7{N}"}},
      {"*", "faxnum", {"+49 6227 8{N}"}},
      {"usrinfo", "function", {"Accountant", "Basis administrator", "Developer", "Sales clerk"}},
      {"usrinfo", "department", {"Finance", "IT Operations", "Sales", "Development"}},
      {"usrinfo", "costcenter", {"1000", "2100", "4711"}},
      {"usrinfo", "country", {"Germany", "United States", "France", "Japan", "Hungary"}},
      {"usrinfo", "building", {"B1", "B2", "HQ"}},
      {"usrinfo", "room", {"1.23", "2.07", "0.15"}},
      {"mtstate", "mtmcname", {"{SID}"}},
      {"mtstate", "mtnumrange", {"010", "011"}},
      {"mtstate", "mtuid", {"00000{N}"}},
      {"mtstate", "mtclass", {"100", "101", "111"}},
      {"mtstate",
       "mtfullnm",
       {"{SID}\\{INST}\\R3Services\\Dialog\\ResponseTime",
        "{SID}\\{INST}\\R3Services\\Background\\AbortedJobs",
        "{SID}\\{INST}\\OperatingSystem\\CPU\\CPU_Utilization"}},
      {"mtstate", "mtnameshrt", {"ResponseTime", "AbortedJobs", "CPU_Utilization"}},
      {"mtstate", "objectname", {"Dialog", "Background", "CPU"}},
      {"mtstate",
       "cusgrpname",
       {"R3DialogResponseTime", "R3BPServerSpecAbortedJobs", "R3HostCpuUtilisation"}},
      {"mtstate", "msegname", {"SAP_CCMS_{HOST}_{SID}_{NR}"}},
      {"mtstate", "mtindex", {"{N}"}},
      {"idocs", "idoctype", {"ORDERS05", "INVOIC02", "MATMAS05", "DEBMAS06"}},
      {"idocs", "messtype", {"ORDERS", "INVOIC", "MATMAS", "DEBMAS"}},
      {"idocs", "statnum", {"53", "51", "03", "64"}},
      {"idocs", "direction", {"1", "2"}},
      {"idocs", "partnrport", {"SAPPRD", "EDIPORT"}},
      {"idocs", "partnrtype", {"LS", "KU", "LI"}},
      {"idocs", "partnrfunc", {"", "SP"}},
      {"idocs", "partnrname", {"PRDCLNT100", "CUST{N}"}},
      {"idocs", "messcode", {""}},
      {"idocs", "messfunc", {""}},
      {"idocs", "testprod", {"", "X"}},
      {"office", "type", {"Document", "Mail", "Work item"}},
      {"office", "name", {"DOC{N}"}},
      {"office", "actntype", {"Forward", "Reply", ""}},
      {"office", "actnname", {"", "Approve order"}},
      {"office", "conttype", {"RAW", "PDF", "HTM"}},
      {"tranrfc", "target", {"PRDCLNT100", "BWCLNT200"}},
      {"tranrfc", "transid", {"0A0B0C0D{N}{N}"}},
      {"tranrfc",
       "status",
       {"Transaction recorded", "Executed", "Connection error", "Being executed"}},
      {"tranrfc", "qname", {"", "ZDEMO_QUEUE"}},
      {"tranrfc", "enstatus", {"RECORDED", "EXECUTED", "CPICERR"}},
      {"gwyconn", "lluname", {"{HOST}"}},
      {"gwyconn", "rluname", {"{HOST}", "prdapp1"}},
      {"gwyconn", "symbname", {"SAPGW{NR}"}},
      {"gwyconn", "convid", {"{N}{N}"}},
      {"gwyconn", "systype", {"REGISTER_TP", "LOCAL_R3", "REMOTE_TP"}},
      {"gwyconn", "regstate", {"", "INIT", "IDLE"}},
      {"gwyconn", "connspeed", {"LAN", "WAN"}},
      {"gwyconn", "status", {"CONNECTED", "DISCONNECTED"}},
      {"edifile",
       "file",
       {"/usr/sap/{SID}/edi/in/ORDERS_{N}.txt", "/usr/sap/{SID}/edi/out/INVOIC_{N}.txt"}},
      {"logngrp", "name", {"PUBLIC", "SPACE"}},
      {"oradtl", "name", {"PSAPSR3", "SYSTEM", "PSAPUNDO", "PSAPTEMP", "SYSAUX"}},
      {"oradtl", "object", {"Tablespace"}},
      {"oradtl", "status", {"ONLINE"}},
      {"orasum", "name", {"{SID}"}},
      {"orasum", "object", {"Database"}},
      {"fsystem", "relhour", {"0024", "0168"}},
      {"fsystem", "message", {"", "File system will be full within a week"}},
      {"*", "opsys", {"Linux"}},
      {"*", "updkey", {"5F3A{N}C0DE{N}{N}"}},
      {"*", "device", {"LP01", "LOCL", "PDF1"}},
      {"*", "format", {"X_65_255", "X_PAPER"}},
      {"*", "department", {"IT", "Finance", "Sales"}},
      {"*", "echosess", {""}},
      {"*", "table", {"", "VBAK", "MARA", "BKPF"}},
      {"*", "waitinfo", {"", "Waiting for lock", "Waiting for database"}},
      {"*", "longreq", {""}},
      {"*", "lmsgnumber", {"00516"}},
      {"trans", "sapgui", {"7.70", "8.00", ""}},
      {"trans", "execin", {"Dialog", "Background", "RFC"}},
      {"jobs", "schdprdc", {"", "Daily", "Hourly"}},
      {"jobs", "schdvalue", {""}},
      {"cts", "catgeory", {"Workbench", "Customizing"}},
      {"*", "logname", {"ALOG", "SLOG", "ULOG", "{SID}K9{N}.{SID}"}},
      {"*", "recnum", {"{N}{N}{N}{N}"}},
  };
  return k;
}

// Subnode values go in first, then the numbers. Each {N} draws its own four digits, so 2024{N}{N}
// becomes twelve characters. The search restarts at the front after a replacement, so inserted
// text must not contain the placeholder it stands in for.
std::string expand(std::string text, const DemoContext& ctx, DemoRng& rng) {
  const SimSubnode& sn = *ctx.subnode;
  const std::pair<const char*, std::string> vars[] = {
      {"{SID}", sn.sid}, {"{HOST}", sn.host}, {"{INST}", sn.instance}, {"{NR}", sn.sysnr}};
  for (const auto& [k, v] : vars)
    for (size_t p; (p = text.find(k)) != std::string::npos;) text.replace(p, std::strlen(k), v);
  for (size_t p; (p = text.find("{N}")) != std::string::npos;)
    text.replace(p, 3, std::to_string(rng.range(1000, 9999)));
  return text;
}

// Two passes let an entry for the table itself beat the general one, wherever the two stand in the
// list: usrinfo takes its department from its own four values, another table from IT, Finance and
// Sales. Null means that no entry fits, and demoText goes on to the column width.
const std::vector<const char*>* choicesOf(const std::string& table, const std::string& column) {
  for (const Choices& c : choices())
    if (column == c.column && (table == c.table)) return &c.values;
  for (const Choices& c : choices())
    if (column == c.column && std::string_view(c.table) == "*") return &c.values;
  return nullptr;
}

// Width-1 columns that hold a state letter rather than a flag "X".
bool isStateLetter(const std::string& n) {
  return n == "status" || n == "state" || n == "type" || n == "srvstat" || n == "archstat" ||
         n == "statstat" || n == "logonoff" || n == "usertype" || n == "userstate" ||
         n == "sendrcve" || n == "jobclass" || n == "schdtype" || n == "strtmode" ||
         n == "srvrtype" || n == "msgclass";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string replaceSid(std::string text, const std::string& sid) {
  for (size_t p; (p = text.find("{SID}")) != std::string::npos;) text.replace(p, 5, sid);
  return text;
}

// Type and width are checked first, so an integer column with time in its name is not taken for a
// stamp. The list adds names that the endings would miss, such as started or lastchng, while
// prttime is found by its ending.
bool isTimeColumn(const ColumnDesc& c) {
  if (c.type != COL_CHAR || c.size != 16) return false;
  std::string n = c.name;
  static const char* const kNamed[] = {
      "started",   "ended",     "defined",   "lastchng", "schdstrt",  "schdlate", "sysstart",
      "syssttm",   "sysdntm",   "crttime",   "crtime",   "lasttime",  "locktime", "deltime",
      "alerttime", "algmttime", "lastreset", "samptime", "samp_time", "modtime"};
  for (const char* k : kNamed)
    if (n == k) return true;
  return endsWith(n, "time") || endsWith(n, "tim") || endsWith(n, "tm");
}

std::string readableTime(SimTime t) {
  std::time_t tt = SimClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The tests run from top to bottom and the first hit decides, so exact names must stand above the
// looser endings and fragments. wpnum shows why: its own line gives 0 to 20, while the later test
// for names ending in num would give 1000 to 99999. A name that fits nowhere gets 0 to 500.
int32_t demoInt(const std::string& n, DemoRng& rng, const DemoContext& ctx) {
  if (n == "sampleno" || n == "rowno") return 1;
  if (endsWith(n, "pct") || endsWith(n, "perc") || endsWith(n, "pcnt") || n == "ratio" ||
      n == "freeprob" || endsWith(n, "cpup"))
    return rng.range(0, 100);
  if (n == "severity") return rng.range(1, 3);
  if (n == "year") {
    // The year comes from the row's moment, in local time and without a draw, so it agrees with
    // the other times of the row.
    std::time_t tt = SimClock::to_time_t(ctx.moment);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_year + 1900;
  }
  if (n == "priority") return rng.range(1, 9);
  if (n == "wpnum") return rng.range(0, 20);
  if (n == "procid") return rng.range(1000, 65000);
  if (n == "period") return 60;
  if (n == "curstate") return rng.range(0, 3);
  // Mostly zero: the first draw is below 7 in seven of ten cases, and otherwise a second one gives
  // 1 to 8. Its place above the time test matters, because names with timeout also contain time.
  if (n == "retcode" || n == "returncode" || n == "saprc" || n == "cpicrc" || contains(n, "err") ||
      n == "conflicts" || contains(n, "timeout") || n == "misses" || n == "failreq" ||
      n == "retries")
    return rng.range(0, 9) < 7 ? 0 : rng.range(1, 8);
  if (n == "number" || endsWith(n, "num") || n == "aluniqnum" || n == "alr_num" || n == "userkey")
    return rng.range(1000, 99999);
  if (contains(n, "size") || endsWith(n, "mb") || contains(n, "mem") || contains(n, "swap") ||
      n == "capacty" || n == "free" || n == "used" || n == "itotal" || n == "iused")
    return rng.range(100, 500000);
  if (contains(n, "time") || contains(n, "tm") || contains(n, "tim") || contains(n, "dur") ||
      n == "elapsed" || contains(n, "wait") || contains(n, "rt") || contains(n, "wt"))
    return rng.range(1, 5000);
  if (contains(n, "load")) return rng.range(0, 400);
  return rng.range(0, 500);
}

// Goes from the particular to the general: names with one meaning in all tables, names that depend
// on the table, stock phrases, the choices list and finally the width. The first return wins, so a
// test inserted higher up can take columns away from those below.
std::string demoText(const ColumnDesc& c, DemoRng& rng, const DemoContext& ctx) {
  const std::string n = c.name;
  const SimSubnode& sn = *ctx.subnode;
  const std::string tname = ctx.table->shortName;
  if (n == "originnode") return sn.name;
  if (n == "sysid" || n == "sysname" || n == "dbname" || n == "srcsystem" || n == "impsystem" ||
      n == "tarsystem" || n == "database")
    return sn.sid;
  if (n == "systemlbl" || n == "slbl") return sn.sid + " demo system";
  if (n == "sapshcut") return "-system=" + sn.sid + " -client=001";
  if (n == "parameter" || n == "parameter1" || n == "parameter2" || n == "filler") return "";
  if (n == "periodst") return ctx.periodStart;
  if (n == "periodend") return ctx.periodEnd;
  if (n == "client" || n == "srcclient" || n == "impclient")
    return rng.range(0, 3) == 0 ? "000" : "001";
  if (n == "instance" || n == "appsrvnm" || n == "ciname" || n == "execinst" || n == "targinst" ||
      n == "updserver" || n == "destupdt")
    return sn.instance;
  if (n == "host" || n == "hostname" || n == "exechost" || n == "lhostname" || n == "rhostname" ||
      n == "hostspool")
    return sn.host;
  if (n == "dbhost") return sn.sid == "" ? "dbhost" : lower(sn.sid) + "db01";
  if (n == "sysnum") return sn.sysnr;
  if (n == "sysrel") return "620";
  if (n == "userid" || n == "user" || n == "creator" || n == "owner" || n == "definer" ||
      n == "changer" || n == "author" || n == "updowner" || n == "modbe" || n == "recipient" ||
      n == "auth")
    return rng.pick(kUsers);
  if (n == "username" || n == "fullname") return rng.pick(kFullNames).ascii;
  if (n == "tcode" || n == "trancode" || n == "applic") return rng.pick(kTcodes);
  if (n == "program" || n == "include" || n == "lprogname" || n == "rprogname")
    return rng.pick(kPrograms);
  if (n == "functmod" || n == "funcname") return rng.pick(kFunctions);
  if (endsWith(n, "ip6") || endsWith(n, "address6") || n == "ipaddr6")
    return "::ffff:127.0.0." + std::to_string(rng.range(1, 9));
  if (endsWith(n, "ip") || n == "ipaddr" || n == "laddress" || n == "raddress")
    return "127.0.0." + std::to_string(rng.range(1, 9));
  if (n == "datetime") return readableTime(ctx.moment);
  if (isTimeColumn(c)) {
    int back = rng.range(0, 3600);
    return formatStamp(ctx.moment - std::chrono::seconds(back));
  }
  // Other tables fall through, and office, logngrp, oradtl and orasum then get their names from
  // the choices list.
  if (n == "name") {
    if (tname == "jobs" || tname == "joblog") return rng.pick(kJobs);
    if (tname == "buffer") return kBuffers[ctx.index % std::size(kBuffers)];
    if (tname == "fsystem")
      return replaceSid(kFileSystems[ctx.index % std::size(kFileSystems)], sn.sid);
    if (tname == "ctsobj") return "Z" + upper(rng.pick(kPrograms));
  }
  // In tables whose short name starts with cts this gives the SID, K9 and five digits, such as
  // DEVK912345. Elsewhere the column passes on to the tests below.
  if (n == "number" || n == "lnumber" || n == "parent" || n == "lparent")
    if (tname.rfind("cts", 0) == 0) return sn.sid + "K9" + std::to_string(rng.range(10000, 99999));
  if (n == "pgmid") return "R3TR";
  if (n == "object" && tname.rfind("cts", 0) == 0) return rng.pick(kObjects);
  if (n == "monset") return "SAP CCMS Monitor Templates";
  if (n == "monitor") return rng.pick(kMonitors);
  if (n == "jobcount") return std::to_string(rng.range(10000000, 99999999));
  if (n == "text" || n == "message" || n == "msgtext" || n == "descr" || n == "descript" ||
      n == "title" || n == "logdata" || n == "detail" || n == "statdescr" || n == "statusdscr" ||
      n == "statedscr" || n == "error" || n == "statinfo" || n == "label" || n == "sesstitl" ||
      n == "waitinfo" || n == "alertmsg" || n == "udescr" || n == "umessage")
    return rng.pick(kPhrases);
  if (const auto* list = choicesOf(tname, n))
    return expand((*list)[static_cast<size_t>(rng.range(0, static_cast<int>(list->size()) - 1))],
                  ctx, rng);
  // A single character holds either a state, drawn from seven letters, or a flag that is X or
  // blank with even odds.
  if (c.size == 1)
    return isStateLetter(n)  ? std::string(1, "ABCDEFR"[rng.range(0, 6)])
           : rng.range(0, 1) ? "X"
                             : "";
  // Last resort, built from the column's own name so that the output shows which column had no
  // rule: up to three characters take the start of the name, wider ones add a number, such as
  // ABCD-42 for a column abcd.
  if (c.size <= 3) return upper(n.substr(0, static_cast<size_t>(c.size)));
  return upper(n) + "-" + std::to_string(rng.range(1, 99));
}

// Values that must agree with each other within one row of a table.
void tune(RecordBuf& row, const DemoContext& ctx, DemoRng& rng) {
  const std::string t = ctx.table->shortName;
  // Name and value are drawn as one pair; two separate draws could give a parameter the value of
  // another.
  if (row.has("pmdesc") && row.has("pmvalue")) {
    static const char* const kParams[][2] = {{"rdisp/wp_no_dia", "10"},
                                             {"rdisp/max_wprun_time", "600"},
                                             {"abap/heap_area_total", "2000000000"},
                                             {"login/min_password_lng", "8"},
                                             {"em/initial_size_MB", "4096"}};
    const auto& p = kParams[rng.range(0, 4)];
    row.put("pmdesc", p[0]);
    row.put("pmvalue", p[1]);
  }
  // minX <= avgX <= maxX wherever a record has such triples.
  for (const ColumnDesc& c : ctx.table->record.columnList()) {
    std::string n = c.name;
    if (c.type != COL_INT || n.rfind("min", 0) != 0) continue;
    std::string rest = n.substr(3);
    std::vector<std::string> names{n};
    if (row.has("avg" + rest)) names.push_back("avg" + rest);
    if (row.has("max" + rest)) names.push_back("max" + rest);
    std::vector<int32_t> v;
    // The avg and max partners have to be integer columns as well, since the result of integer()
    // is dereferenced.
    for (const auto& x : names) v.push_back(*row.integer(x));
    // Sorting the drawn values and writing them back in the order min, avg, max meets the rule
    // without a new draw: 400, 90 and 250 become 90, 250 and 400. If avg or max is absent, the
    // remaining names still stand in ascending order.
    std::sort(v.begin(), v.end());
    for (size_t i = 0; i < names.size(); ++i) row.setInt(names[i], v[i]);
  }
  if (t == "process") {
    // The row index serves as the process number and also picks the type: rows 0 to 3 are D, 4 and
    // 5 are B, then come U, E, S and 2, and row 10 starts again with D.
    static const char kTypes[] = "DDDDBBUES2";
    row.setInt("number", static_cast<int32_t>(ctx.index));
    row.put("type", std::string(1, kTypes[ctx.index % 10]));
    row.put("status", rng.range(0, 3) == 0 ? "R" : "W");
    row.put("reason", "");
    row.put("restart", "X");
  } else if (t == "jobs") {
    // jobcount repeats number as eight digits, so both columns name the same job: 12345 gives
    // 00012345. The remainder keeps larger numbers from growing past eight digits.
    int32_t number = *row.integer("number");
    char jc[16];
    std::snprintf(jc, sizeof jc, "%08d", static_cast<int>(number % 100000000));
    row.put("jobcount", jc);
    row.put("status", rng.range(0, 9) < 8 ? "F" : "A");
    // One draw serves duration and ended, so ended minus started equals the duration; 90 puts the
    // end 90 seconds after the moment.
    int32_t dur = rng.range(1, 900);
    row.setInt("duration", dur);
    row.put("started", formatStamp(ctx.moment));
    row.put("ended", formatStamp(ctx.moment + std::chrono::seconds(dur)));
    row.put("jobclass", "C");
  } else if (t == "fsystem" || t == "buffer") {
    // The capacity is at least 1000, so the divisions by cap cannot meet zero, and used never
    // exceeds it, so the free part is not negative. 50000 used of 200000 gives 25 percent;
    // fractions are dropped.
    int32_t cap = rng.range(1000, 200000);
    int32_t used = rng.range(0, cap);
    if (t == "fsystem") {
      row.setInt("capacty", cap);
      row.setInt("used", used);
      row.setInt("free", cap - used);
      row.setInt("usedpcnt", static_cast<int32_t>(static_cast<int64_t>(used) * 100 / cap));
    } else {
      row.setInt("sizealloc", cap);
      row.setInt("sizeused", used);
      row.setInt("sizefree", cap - used);
      row.setInt("sizusedpct", static_cast<int32_t>(static_cast<int64_t>(used) * 100 / cap));
      // Taken from the rounded percentage and not from sizefree, so that the two add up to 100:
      // 1000 used of 3000 gives 33 and 67.
      row.setInt("sizfreepct", 100 - *row.integer("sizusedpct"));
      int32_t req = rng.range(1000, 1000000);
      // At least about nine tenths of the requests are hits: 1000 requests with 950 hits give 50
      // misses and a ratio of 95.
      int32_t hits = rng.range(req * 9 / 10, req);
      row.setInt("requests", req);
      row.setInt("hits", hits);
      row.setInt("misses", req - hits);
      row.setInt("ratio", static_cast<int32_t>(static_cast<int64_t>(hits) * 100 / req));
    }
  } else if (t == "sys" || t == "map") {
    row.put("hostname", ctx.subnode->host);
    row.put("srvstat", "A");
    if (t == "sys") {
      // Work processes as an instance of the demo system has them.
      row.setInt("diagnum", 3);
      row.setInt("updnum", 1);
      row.setInt("batchnum", 2);
      row.setInt("spoolnum", 1);
      // The flags go with the counts above, where dialog, batch and update processes are all above
      // zero.
      row.put("dialog", "X");
      row.put("backgrnd", "X");
      row.put("updsrvr", "X");
    }
  }
}

}  // namespace

// Names the column that tells when the row's event happened. Tables outside the list, such as
// buffer or fsystem, give an empty string, and makeDemoRow then leaves their drawn times alone.
std::string eventTimeColumn(const TableDesc& table) {
  static const std::pair<const char*, const char*> kCols[] = {
      {"bdc", "crttime"},  {"cts", "lastchng"}, {"dumps", "crttime"},   {"idocs", "crtetime"},
      {"jobs", "started"}, {"logninf", "time"}, {"office", "senttime"}, {"output", "prttime"},
      {"slog", "time"},    {"spool", "crtime"}, {"tranrfc", "time"},    {"updates", "updtime"}};
  for (auto& [t, c] : kCols)
    if (std::string_view(table.shortName) == t) return c;
  return "";
}

RecordBuf makeDemoRow(const DemoContext& ctx) {
  RecordBuf row(ctx.table->record);
  // Table, subnode and index all enter the seed, so a row can be made again without making the
  // rows before it. The moment stays out: the same row asked for at a later moment keeps its drawn
  // values while its times move along.
  uint64_t seed = hashText(ctx.table->shortName, ctx.seed * 0x100000001B3ull);
  seed = hashText(ctx.subnode->name, seed) ^ (ctx.index * 0x9E3779B97F4A7C15ull);
  DemoRng rng(seed);
  // Companions wait here until their bases have their final text. Filling them in the loop would
  // miss what the event time and tune still change, and would depend on the column order. A UTF-8
  // column without a base is filled like other text.
  std::vector<const ColumnDesc*> companions;
  for (const ColumnDesc& c : ctx.table->record.columnList()) {
    std::string n = c.name;
    if (c.type == COL_INT) {
      row.setInt(n, demoInt(n, rng, ctx));
      continue;
    }
    if (c.type == COL_UTF8 && !companionBase(ctx.table->record, n).empty()) {
      companions.push_back(&c);
      continue;
    }
    row.put(n, demoText(c, rng, ctx));
  }
  std::string ev = eventTimeColumn(*ctx.table);
  // Replaces the time that demoText drew, which can lie up to an hour before the moment.
  if (!ev.empty()) row.put(ev, formatStamp(ctx.moment));
  tune(row, ctx, rng);
  for (const ColumnDesc* c : companions) {
    std::string base = companionBase(ctx.table->record, c->name);
    std::string text = row.text(base);
    // Full names are the one case where the companion differs from its base: the accented form is
    // looked up by the ASCII name. Other companions repeat the base text.
    if (base == "fullname")
      for (const FullName& f : kFullNames)
        if (text == f.ascii) text = f.utf8;
    row.put(c->name, text);
  }
  return row;
}

// Finds the column whose text a UTF-8 column repeats. The answer is empty when the column is
// unknown, is not UTF-8, does not start with u or has no partner.
std::string companionBase(const RecordDesc& record, std::string_view column) {
  const ColumnDesc* u = findColumn(record, column);
  if (!u || u->type != COL_UTF8 || column.size() < 2 || column[0] != 'u') return "";
  // Column names have at most 10 characters: "udepartmen" stands beside
  // "department", "ustatusdsc" beside "statusdscr".
  std::string_view stem = column.substr(1);
  for (const ColumnDesc& c : record.columnList()) {
    std::string_view n = c.name;
    if (c.type == COL_INT || n == column) continue;
    // A name of full length may have lost its end, so its stem needs to be only a prefix; a
    // shorter one must match exactly, as umessage does with message. Both tests share one loop, so
    // the first fitting column in record order wins.
    if (n == stem ||
        (column.size() == 10 && n.size() > stem.size() && n.substr(0, stem.size()) == stem))
      return c.name;
  }
  return "";
}

void fillCompanions(RecordBuf& row, const std::vector<std::string>& setColumns) {
  for (const std::string& base : setColumns) {
    // The cut yields the companion's name: department becomes udepartmen.
    std::string u = ("u" + base).substr(0, 10);
    const ColumnDesc* c = row.column(u);
    // The way back must lead to the same base. Two long names that share their first nine letters
    // would also share one companion, and only the one companionBase picks may fill it.
    if (!c || c->type != COL_UTF8 || companionBase(row.desc(), u) != base) continue;
    // A companion that the caller set itself keeps its own text.
    if (std::find(setColumns.begin(), setColumns.end(), u) != setColumns.end()) continue;
    row.put(u, row.text(base));
  }
}

}  // namespace qvn::sapsim
