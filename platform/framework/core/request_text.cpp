// The text form of requests: schedule file lines and client commands.
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "core_internal.h"
#include "framework.h"

namespace qvn::fwcore {

namespace {

// Turns text into request specs. ParseSchedule takes a text line by line, SplitTokens cuts a line
// into tokens, and ParseRequestTokens fills a spec from them, passing filters and thresholds
// through ParseCondition. A failed step stops its line and leaves the reason in `error`;
// ParseSchedule records that and goes on with the next line. Nothing is shared between calls. The
// position of a name in this table is its _IntfOper value, so both must keep the same order.
const char* const kOperators[] = {"EQ", "NE", "GT", "GE", "LT", "LE"};

bool ParseSmallInt(const std::string& text, long long lo, long long hi, int* out) {
  long long v = 0;
  // The range is checked on the wide value, before the cast to int could cut it; on failure `*out`
  // keeps what it had.
  if (!ParseInteger(text.c_str(), &v) || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// "COLUMN:OP:VALUE"
bool ParseCondition(const std::string& key, const std::string& text, std::string* column, short* op,
                    std::string* value, std::string* error) {
  // Only the first two colons separate, so the value may hold more of them: "A:GE:10:30" gives
  // column A, operator 3 and value "10:30". An empty value is accepted.
  const size_t a = text.find(':');
  const size_t b = a == std::string::npos ? std::string::npos : text.find(':', a + 1);
  if (b == std::string::npos) {
    *error = key + "=" + text + ": expected COLUMN:OP:VALUE";
    return false;
  }
  *column = text.substr(0, a);
  if (column->empty()) {
    *error = key + "=" + text + ": no column";
    return false;
  }
  for (char c : *column) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      *error = key + "=" + text + ": column name \"" + *column + "\" is not a plain name";
      return false;
    }
  }
  if (!ParseOperator(text.substr(a + 1, b - a - 1), op)) {
    *error = key + "=" + text + ": operator \"" + text.substr(a + 1, b - a - 1) +
             "\" is none of EQ NE GT GE LT LE (or 0..5)";
    return false;
  }
  *value = text.substr(b + 1);
  return true;
}

}  // namespace

const char* OperatorName(int op) { return op >= 0 && op <= 5 ? kOperators[op] : "??"; }

// Takes the name or the single digit: "GE" and "3" both give 3, while "03" fails. `*op` is written
// only on a match.
bool ParseOperator(const std::string& text, short* op) {
  const std::string up = ToUpper(text);
  for (int i = 0; i < 6; ++i) {
    if (up == kOperators[i] || up == std::to_string(i)) {
      *op = static_cast<short>(i);
      return true;
    }
  }
  return false;
}

// Quotes may open and close inside a token and are dropped, so sit="a b" becomes the one token
// sit=a b. On failure the tokens completed before the open quote stay in `tokens`, which
// ParseSchedule uses to name the entry.
bool SplitTokens(const std::string& line, std::vector<std::string>* tokens, std::string* error) {
  tokens->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= n) break;
    std::string tok;
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if (quoted) {
        // Inside quotes a backslash escapes only a quote or another backslash; before anything
        // else, and outside quotes, it is an ordinary character.
        if (c == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          tok.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        if (c == '"') {
          quoted = false;
          ++i;
          continue;
        }
        tok.push_back(c);
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
      if (c == '"') {
        quoted = true;
        ++i;
        continue;
      }
      tok.push_back(c);
      ++i;
    }
    if (quoted) {
      *error = "unterminated quote in \"" + line + "\"";
      return false;
    }
    // Pushed even when empty: a lone "" is a token, which ParseRequestTokens then refuses for
    // having no '='.
    tokens->push_back(std::move(tok));
  }
  return true;
}

// Expects a fresh `out`: filters, thresholds and extras are appended, and fields without a token
// keep their value. A repeated single-value key takes the last one. After a failure `out` may be
// partly filled.
bool ParseRequestTokens(const std::vector<std::string>& tokens,
                        const std::vector<std::string>& extraKeys, ParsedRequest* out,
                        std::string* error) {
  RequestSpec& spec = out->spec;
  std::string type;
  for (const std::string& tok : tokens) {
    // Split at the first '=', so a value may itself contain '='.
    const size_t eq = tok.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "\"" + tok + "\" is not key=value";
      return false;
    }
    const std::string key = tok.substr(0, eq);
    const std::string value = tok.substr(eq + 1);
    if (key == "table") {
      spec.table = value;
    } else if (key == "name") {
      spec.name = value;
    } else if (key == "type") {
      if (value != "report" && value != "situation" && value != "history") {
        *error = "type=" + value + ": expected report, situation or history";
        return false;
      }
      type = value;
    } else if (key == "sit") {
      spec.sitname = value;
      // sit= implies a situation only while no type is set; a type= before or after it wins, and
      // the checks after the loop judge the final combination.
      if (type.empty()) type = "situation";
    } else if (key == "hist") {
      if (!ParseSmallInt(value, 0, 2, &spec.historyType)) {
        *error = "hist=" + value + ": expected 0, 1 or 2";
        return false;
      }
      spec.historyTypeGiven = true;
    } else if (key == "interval") {
      if (!ParseSmallInt(value, 0, 31 * 24 * 3600, &spec.interval)) {
        *error = "interval=" + value + ": expected a number of seconds (0 .. 2678400)";
        return false;
      }
    } else if (key == "subnodes") {
      // A later subnodes= replaces the earlier list; "*" or an empty value leaves it empty.
      spec.subnodes.clear();
      if (value != "*" && !value.empty()) {
        size_t start = 0;
        // `<=` lets a trailing comma be seen: for "a," the second round starts at 2, the size,
        // finds an empty name and fails.
        while (start <= value.size()) {
          const size_t comma = value.find(',', start);
          const std::string name =
              value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (name.empty()) {
            *error = "subnodes=" + value + ": empty subnode name";
            return false;
          }
          spec.subnodes.push_back(name);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (key == "filter") {
      RequestFilter f;
      if (!ParseCondition(key, value, &f.column, &f.oper, &f.value, error)) return false;
      spec.filters.push_back(std::move(f));
    } else if (key == "threshold") {
      RequestThreshold t;
      // ParseCondition writes a short, but the threshold holds the enum; the cast is in range
      // since ParseOperator yields only 0 to 5.
      short op = 0;
      if (!ParseCondition(key, value, &t.column, &op, &t.value, error)) return false;
      t.oper = static_cast<_IntfOper>(op);
      spec.thresholds.push_back(std::move(t));
    } else {
      bool allowed = false;
      for (const std::string& k : extraKeys) allowed = allowed || k == key;
      if (!allowed) {
        *error = "unknown key \"" + key + "\"";
        return false;
      }
      out->extra.emplace_back(key, value);
    }
  }
  if (spec.table.empty()) {
    *error = "no table= given";
    return false;
  }
  if (type == "situation") {
    spec.samptype = 1;
  } else if (type == "history") {
    // History without hist= defaults to 1, at the agent's host; the flag tells that apart from an
    // explicit hist=0, which is refused below.
    if (!spec.historyTypeGiven) spec.historyType = 1;
    if (spec.historyType == 0) {
      *error = "type=history with hist=0";
      return false;
    }
  } else if (type == "report" && !spec.sitname.empty()) {
    *error = "sit= given for type=report";
    return false;
  }
  return true;
}

void ParseSchedule(const std::string& text, std::vector<ScheduleEntry>* entries,
                   std::vector<std::string>* errors) {
  size_t pos = 0;
  int lineNo = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line needs no newline; the end of the text closes it.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    size_t first = line.find_first_not_of(" \t\r");
    // '#' starts a comment only as the first non-blank character; later in a line it is part of a
    // token.
    if (first == std::string::npos || line[first] == '#') {
      if (nl >= text.size()) break;
      continue;
    }
    std::vector<std::string> tokens;
    std::string error;
    ParsedRequest req;
    // No extra keys are passed, so a key ParseRequestTokens does not know itself fails the line.
    bool ok = SplitTokens(line, &tokens, &error) && ParseRequestTokens(tokens, {}, &req, &error);
    std::string name = req.spec.name;
    if (name.empty()) {
      // Name the entry by its name= token even when the line failed later.
      for (const std::string& t : tokens)
        if (t.rfind("name=", 0) == 0) name = t.substr(5);
    }
    if (name.empty()) name = "line " + std::to_string(lineNo);
    if (!ok) {
      errors->push_back("schedule line " + std::to_string(lineNo) + " (entry \"" + name +
                        "\"): " + error);
    } else {
      req.spec.name = name;
      entries->push_back({lineNo, std::move(req.spec)});
    }
    if (nl >= text.size()) break;
  }
}

}  // namespace qvn::fwcore
