// qvnclient: talks to a running agent over its client port on 127.0.0.1.
//
//   qvnclient [--port N] [--json] [--cols a,b,...] COMMAND [ARGS...]
//
// The port is --port, else QVN_FW_PORT, else 17831. The agent's token, which
// proves the client may use the port, is read from QVN_FW_TOKENFILE, else from
// the agent user's token directory by the port (client_auth.h). Rows are decoded by the
// table's column descriptions, which the agent sends with them, and printed as
// an aligned text table (or, for watch, one "column=value" line per row), or as
// JSON lines with --json. Exit status: 0 done, 1 the agent refused the command,
// 2 usage, 3 no connection or the connection broke.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client_auth.h"
#include "hex.h"
#include "qvn_records.h"

namespace {

const char kUsage[] =
    "usage: qvnclient [--port N] [--json] [--cols a,b,...] COMMAND [ARGS...]\n"
    "commands:\n"
    "  ping                                  the agent's node name\n"
    "  subnodes                              registered subnodes\n"
    "  tables | columns TABLE                tables and their columns\n"
    "  report table=T [type=report|situation|history] [sit=NAME] [hist=1|2]\n"
    "         [interval=S] [subnodes=A,B] [filter=COL:OP:VALUE]... [threshold=COL:OP:VALUE]...\n"
    "         [samples=N] [timeout=S]        open a request, take samples, print the rows\n"
    "  open <as report> | close HANDLE | requests   long-lived requests\n"
    "  watch TABLE [count=N] [timeout=S] [handle=H] pushed rows as they arrive\n"
    "  history TABLE [store=agent|central] [max=N]  rows of a history store\n"
    "  situations [max=N]                    which origin nodes raised situations\n"
    "  log [max=N] | messages [max=N] | tracelines [max=N]\n"
    "  trace [UNIT=MASK ...] [spec=\"...\"]     show or change trace flags\n"
    "  stop                                  stop the agent\n"
    "OP is EQ NE GT GE LT LE.\n";

std::string Quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\n' || c == '\r') plain = false;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n' || c == '\r') c = ' ';
    out.push_back(c);
  }
  return out + "\"";
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Printer {
  bool json = false;
  bool stream = false;
  std::vector<std::string> wanted;  // lower-case column names; empty = all
  std::string table;
  int rowSize = 0;
  std::vector<std::string> names;  // kept alive for the descriptions
  std::vector<qvn::ColumnDesc> columns;
  std::vector<int> shown;  // indexes into the decoded fields
  std::vector<std::vector<std::string>> pending;  // rows for the aligned table
  std::vector<bool> numeric;
  bool headerPrinted = false;
  std::string error;

  bool SetColumns(const std::string& t, int size, const std::vector<std::array<std::string, 4>>& cols) {
    table = t;
    rowSize = size;
    names.clear();
    columns.clear();
    names.reserve(cols.size());
    for (const auto& c : cols) names.push_back(c[0]);
    for (size_t i = 0; i < cols.size(); ++i)
      columns.push_back({names[i].c_str(), static_cast<short>(std::atoi(cols[i][1].c_str())),
                         static_cast<short>(std::atoi(cols[i][2].c_str())),
                         static_cast<short>(std::atoi(cols[i][3].c_str()))});
    shown.clear();
    numeric.clear();
    if (wanted.empty()) {
      for (size_t i = 0; i < columns.size(); ++i) shown.push_back(static_cast<int>(i));
    } else {
      for (const std::string& w : wanted) {
        bool found = false;
        for (size_t i = 0; i < columns.size(); ++i) {
          if (Lower(names[i]) == w) {
            shown.push_back(static_cast<int>(i));
            found = true;
          }
        }
        if (!found && !columns.empty()) {
          error = "no column \"" + w + "\" in " + table;
          return false;
        }
      }
    }
    for (int i : shown) numeric.push_back(columns[static_cast<size_t>(i)].type == qvn::COL_INT);
    return true;
  }

  void Row(const std::string& handle, const std::string& kind, const std::string& sampleNo, const std::string& hex) {
    std::vector<char> data;
    if (!qvn::fwcore::HexDecode(hex, &data)) return;
    if (columns.empty()) {
      // No description: show the bytes as they came.
      if (json)
        std::cout << "{\"table\":" << JsonString(table) << ",\"hex\":" << JsonString(hex) << "}\n";
      else
        std::cout << hex << "\n";
      return;
    }
    qvn::RecordDesc desc{table.c_str(), columns.data(), static_cast<int>(columns.size()), rowSize, 0};
    const std::vector<qvn::DecodedField> fields = qvn::decodeRecord(desc, data.data(), data.size());
    auto value = [&](int i) -> std::string {
      for (const qvn::DecodedField& f : fields)
        if (f.name == names[static_cast<size_t>(i)]) return f.value;
      return "";
    };
    if (json) {
      std::cout << "{\"table\":" << JsonString(table) << ",\"handle\":" << handle << ",\"kind\":\""
                << (kind == "P" ? "push" : "sample") << "\",\"sampleno\":" << sampleNo << ",\"row\":{";
      bool first = true;
      for (size_t k = 0; k < shown.size(); ++k) {
        const int i = shown[k];
        std::cout << (first ? "" : ",") << JsonString(names[static_cast<size_t>(i)]) << ":";
        const std::string v = value(i);
        if (numeric[k] && !v.empty())
          std::cout << v;
        else
          std::cout << JsonString(v);
        first = false;
      }
      std::cout << "}}\n";
      std::cout.flush();
      return;
    }
    std::vector<std::string> vals;
    for (int i : shown) vals.push_back(value(i));
    if (stream) {
      std::string line = kind == "P" ? "push" : "sample";
      for (size_t k = 0; k < shown.size(); ++k) line += "  " + names[static_cast<size_t>(shown[k])] + "=" + vals[k];
      std::cout << line << "\n";
      std::cout.flush();
    } else {
      pending.push_back(std::move(vals));
    }
  }

  void Flush() {
    if (json || stream || columns.empty()) return;
    if (pending.empty()) {
      std::cout << "(no rows)\n";
      return;
    }
    std::vector<size_t> width;
    for (int i : shown) width.push_back(DisplayWidth(names[static_cast<size_t>(i)]));
    for (const auto& r : pending)
      for (size_t k = 0; k < r.size(); ++k) width[k] = std::max(width[k], DisplayWidth(r[k]));
    auto print = [&](const std::vector<std::string>& cells, bool header) {
      std::string line;
      for (size_t k = 0; k < cells.size(); ++k) {
        const size_t pad = width[k] - DisplayWidth(cells[k]);
        if (k > 0) line += "  ";
        if (numeric[k] && !header) {
          line += std::string(pad, ' ') + cells[k];
        } else {
          line += cells[k];
          if (k + 1 < cells.size()) line += std::string(pad, ' ');
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::cout << line << "\n";
    };
    std::vector<std::string> header;
    for (int i : shown) header.push_back(names[static_cast<size_t>(i)]);
    print(header, true);
    std::vector<std::string> rule;
    for (size_t w : width) rule.push_back(std::string(w, '-'));
    print(rule, true);
    for (const auto& r : pending) print(r, false);
    std::cout << "(" << pending.size() << (pending.size() == 1 ? " row)\n" : " rows)\n");
    pending.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 17831;
  if (const char* p = std::getenv("QVN_FW_PORT"); p != nullptr && *p != '\0') port = std::atoi(p);
  Printer printer;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--json") {
      printer.json = true;
    } else if (a == "--cols" && i + 1 < argc) {
      for (const std::string& c : Split(argv[++i], ','))
        if (!c.empty()) printer.wanted.push_back(Lower(c));
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "qvnclient: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "qvnclient: bad port " << port << "\n";
    return 2;
  }
  const std::string command = argv[i];
  printer.stream = command == "watch";
  std::string tokenPath, token, error;
  if (!qvn::fwcore::TokenFilePath(std::getenv("QVN_FW_TOKENFILE"), port, &tokenPath, &error) ||
      !qvn::fwcore::ReadTokenFile(tokenPath, &token, &error)) {
    std::cerr << "qvnclient: cannot read the agent's client token: " << error
              << " (is the agent running on port " << port << " under this user?)\n";
    return 3;
  }
  std::string line = "AUTH " + token + "\n" + Quote(command);
  for (++i; i < argc; ++i) line += " " + Quote(argv[i]);
  line += "\n";

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "qvnclient: no agent at 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
    return 3;
  }
  for (size_t off = 0; off < line.size();) {
    const ssize_t w = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w <= 0) {
      std::cerr << "qvnclient: send failed: " << std::strerror(errno) << "\n";
      return 3;
    }
    off += static_cast<size_t>(w);
  }

  std::string buf;
  char chunk[65536];
  std::vector<std::array<std::string, 4>> cols;
  std::string colsTable;
  int colsSize = 0;
  size_t colsExpected = 0;
  std::vector<std::string> raised;
  size_t raisedExpected = 0;
  std::string raisedSample;
  auto flushRaised = [&] {
    if (printer.json) {
      std::cout << "{\"sampleno\":" << raisedSample << ",\"raised\":[";
      for (size_t k = 0; k < raised.size(); ++k) std::cout << (k ? "," : "") << JsonString(raised[k]);
      std::cout << "]}\n";
    } else {
      printer.Flush();
      std::cout << "situation raised on " << raised.size() << (raised.size() == 1 ? " node" : " nodes");
      for (size_t k = 0; k < raised.size(); ++k) std::cout << (k ? ", " : ": ") << raised[k];
      std::cout << "\n";
    }
    raised.clear();
  };
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        printer.Flush();
        std::cerr << "qvnclient: the agent closed the connection before the answer ended\n";
        return 3;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string msg = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    const size_t sp = msg.find(' ');
    const std::string tag = msg.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : msg.substr(sp + 1);
    if (tag == "END") {
      printer.Flush();
      return 0;
    }
    if (tag == "ERR") {
      printer.Flush();
      std::cerr << "qvnclient: " << rest << "\n";
      return 1;
    }
    if (tag == "TEXT") {
      if (printer.json)
        std::cout << "{\"text\":" << JsonString(rest) << "}\n";
      else
        std::cout << rest << "\n";
      std::cout.flush();
    } else if (tag == "COLS") {
      const std::vector<std::string> p = Split(rest, ' ');
      if (p.size() != 3) continue;
      printer.Flush();
      colsTable = p[0];
      colsSize = std::atoi(p[1].c_str());
      colsExpected = static_cast<size_t>(std::atoi(p[2].c_str()));
      cols.clear();
      if (colsExpected == 0 && !printer.SetColumns(colsTable, colsSize, cols)) {
        std::cerr << "qvnclient: " << printer.error << "\n";
        return 2;
      }
      if (command == "columns" && colsExpected == 0) std::cout << colsTable << ": columns not known yet\n";
    } else if (tag == "COL") {
      const std::vector<std::string> p = Split(rest, ' ');
      if (p.size() != 4) continue;
      cols.push_back({p[0], p[1], p[2], p[3]});
      if (cols.size() == colsExpected) {
        if (command == "columns") {
          for (const auto& c : cols) {
            const int type = std::atoi(c[3].c_str());
            const char* t = type == 3 ? "int" : type == 12 ? "utf8" : "char";
            if (printer.json)
              std::cout << "{\"name\":" << JsonString(c[0]) << ",\"offset\":" << c[1] << ",\"size\":" << c[2]
                        << ",\"type\":" << c[3] << "}\n";
            else
              std::printf("%-12s offset %5s  size %4s  %s\n", c[0].c_str(), c[1].c_str(), c[2].c_str(), t);
          }
        } else if (!printer.SetColumns(colsTable, colsSize, cols)) {
          std::cerr << "qvnclient: " << printer.error << "\n";
          return 2;
        }
      }
    } else if (tag == "ROW") {
      const std::vector<std::string> p = Split(rest, ' ');
      if (p.size() == 4) printer.Row(p[0], p[1], p[2], p[3]);
    } else if (tag == "RAISED") {
      const std::vector<std::string> p = Split(rest, ' ');
      if (p.size() != 3) continue;
      raisedSample = p[1];
      raisedExpected = static_cast<size_t>(std::atoi(p[2].c_str()));
      raised.clear();
      if (raisedExpected == 0) flushRaised();
    } else if (tag == "NODE") {
      raised.push_back(rest);
      if (raised.size() == raisedExpected) flushRaised();
    }
  }
}
