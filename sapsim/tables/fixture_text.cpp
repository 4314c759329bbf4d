/*
 * Turns fixture text into directives plus a list of errors, and quotes single values for the way
 * back. A text is cut into lines, each line into tokens, and the tokens of a first line and its
 * continuations gather in one pending directive, which is converted when the next unindented line
 * with content, or the end of the text, closes it. Problems are collected as strings that start
 * with file and line, so reading goes on after a bad line. The quoting function has to stay in
 * step with the tokenizer: whatever splits, ends or alters a bare token there must be quoted or
 * escaped here.
 */
#include "fixture_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvn::sapsim {

// Searches backwards so that the last of several equal keys wins. The comparison is exact and
// stored keys are lower case, so `key` must be given in lower case. The pointer refers into
// `values` and lasts no longer than that entry.
const std::string* Directive::find(std::string_view key) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string Directive::where() const { return file + ":" + std::to_string(line) + ": "; }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative char values, which bytes above 0x7f
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counting '\r' as blank lets files with CRLF line ends parse like those with LF.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits one logical line into tokens; a quoted part may sit anywhere in a
// token (key="a b"). Returns false with `err` set on a malformed line.
struct Token {
  std::string text;
  // For key=a=b this is 3 and the second '=' belongs to the value; for "a=b" in quotes it stays
  // npos, which makes the token a plain word.
  size_t eq = std::string::npos;  // position of the first unquoted '=' in text
};

bool tokenize(std::string_view line, std::vector<Token>& out, std::string& err) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') return true;
    Token tok;
    while (i < line.size() && !isBlank(line[i])) {
      char c = line[i];
      // Leaves the '#' unread, so the token so far is kept and the outer loop then ends the line:
      // a=b#c gives a=b.
      if (c == '#') break;
      if (c == '=' && tok.eq == std::string::npos) {
        tok.eq = tok.text.size();
        tok.text += c;
        ++i;
        continue;
      }
      if (c != '"') {
        if (static_cast<unsigned char>(c) < 0x20) {
          err = "control character in an unquoted value";
          return false;
        }
        tok.text += c;
        ++i;
        continue;
      }
      ++i;  // opening quote
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q != '\\') {
          tok.text += q;
          continue;
        }
        // A backslash at the very end of the line leaves `closed` false and is reported as an
        // unterminated value, since quotes cannot span lines.
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
          case '"':
            tok.text += '"';
            break;
          case '\\':
            tok.text += '\\';
            break;
          case 'n':
            tok.text += '\n';
            break;
          case 't':
            tok.text += '\t';
            break;
          case 'x': {
            int h1 = i < line.size() ? hexDigit(line[i]) : -1;
            int h2 = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
            if (h1 < 0 || h2 < 0) {
              err = "\\x needs two hex digits";
              return false;
            }
            tok.text += static_cast<char>(h1 * 16 + h2);
            i += 2;
            break;
          }
          default:
            err = std::string("unknown escape \\") + e;
            return false;
        }
      }
      if (!closed) {
        err = "unterminated quoted value";
        return false;
      }
    }
    out.push_back(std::move(tok));
  }
}

// Turns the tokens of one directive (its first line and its continuation
// lines) into a Directive.
void addDirective(FixtureText& ft, const std::string& file, int lineNo, std::vector<Token>& toks) {
  if (toks.empty()) return;
  Directive d;
  d.file = file;
  d.line = lineNo;
  // A first token with an unquoted '=' cannot be a keyword, and the whole directive is dropped,
  // continuation lines included.
  if (toks[0].eq != std::string::npos) {
    ft.errors.push_back(d.where() + "a line must begin with a keyword, not \"" + toks[0].text +
                        "\"");
    return;
  }
  d.keyword = lower(toks[0].text);
  for (size_t k = 1; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (t.eq == std::string::npos) {
      d.words.push_back(t.text);
    } else if (t.eq == 0) {
      ft.errors.push_back(d.where() + "value without a key: \"" + t.text + "\"");
      return;
    } else {
      // Only the key is lowered; Key=A=b is stored as "key" with the value "A=b".
      d.values.emplace_back(lower(t.text.substr(0, t.eq)), t.text.substr(t.eq + 1));
    }
  }
  ft.directives.push_back(std::move(d));
}

}  // namespace

FixtureText parseFixtureText(std::string_view text, const std::string& file) {
  FixtureText ft;
  std::vector<Token> current;  // tokens of the directive being read
  int currentLine = 0;         // its first line; 0 = none
  bool currentBad = false;     // one of its lines could not be read
  int lineNo = 0;
  size_t pos = 0;
  // Closes the pending directive and resets the state; a directive marked bad is discarded, its
  // error having been recorded already.
  auto flush = [&] {
    if (currentLine && !currentBad) addDirective(ft, file, currentLine, current);
    current.clear();
    currentLine = 0;
    currentBad = false;
  };
  // With <= a text that ends in a newline yields one more, empty line, which has no tokens and
  // changes nothing.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++lineNo;
    bool continuation = !line.empty() && isBlank(line[0]);
    std::vector<Token> toks;
    std::string err;
    bool ok = tokenize(line, toks, err);
    if (!ok) {
      ft.errors.push_back(file + ":" + std::to_string(lineNo) + ": " + err);
      if (continuation && currentLine) {
        currentBad = true;  // the directive it belongs to is not taken half
      } else {
        flush();
        // The bad line still opens a directive, so that indented lines after it are absorbed and
        // dropped with it instead of being reported as continuing nothing, or joined to the
        // directive before.
        currentLine = lineNo;
        currentBad = true;
      }
    } else if (!toks.empty()) {
      if (continuation && currentLine) {
        for (auto& t : toks) current.push_back(std::move(t));
      } else if (continuation) {
        ft.errors.push_back(file + ":" + std::to_string(lineNo) +
                            ": an indented line continues a directive, but none comes before it");
      } else {
        flush();
        current = std::move(toks);
        currentLine = lineNo;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  // A directive's own errors are found when its last line has been read:
  // report all of them in line order.
  std::stable_sort(
      ft.errors.begin(), ft.errors.end(), [&](const std::string& a, const std::string& b) {
        return std::atol(a.c_str() + file.size() + 1) < std::atol(b.c_str() + file.size() + 1);
      });
  return ft;
}

FixtureText parseFixtureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    FixtureText ft;
    ft.errors.push_back(path + ":0: cannot be read");
    return ft;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseFixtureText(ss.str(), path);
}

std::string quoteFixtureValue(std::string_view value) {
  // An empty value must be quoted, because bare it would leave no token at all.
  bool plain = !value.empty();
  for (char c : value)
    if (isBlank(c) || c == '"' || c == '#' || c == '=' || c == '\\' ||
        static_cast<unsigned char>(c) < 0x20)
      plain = false;
  if (plain) return std::string(value);
  std::string out = "\"";
  static const char hex[] = "0123456789abcdef";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      // The line feed has to be escaped even within quotes, because the parser cuts the text at
      // line feeds before it looks at quotes.
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      // High digit first, as the tokenizer reads them: a carriage return (13) becomes \x0d. Bytes
      // from 0x80 up pass through unchanged.
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace qvn::sapsim
