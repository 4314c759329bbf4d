// The part of qvnclient that reads the agent's answer and prints it.
//
// The answer is a sequence of lines (see server.cpp): TEXT, COLS and its COL
// lines, ROW, RAISED and its NODE lines, then END or ERR. Whatever the lines
// hold, the reader keeps to its own buffers: a row is taken only once the
// column set it belongs to is complete, rows already taken are printed before
// the set changes, and a row never reaches past the columns it is printed
// under. Whoever listens on the port may send anything, so the reader is also
// a fuzz target (tests/fuzz/fuzz_client_answer.cpp).
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qvn_records.h"

namespace qvn::fwclient {

struct AnswerOptions {
  bool json = false;                // one JSON object per row or line
  bool stream = false;              // rows as they come, "column=value" (watch)
  bool columnsCommand = false;      // the answer lists a table's columns
  std::vector<std::string> wanted;  // lower-case column names to show; empty = all
};

// Exit statuses of qvnclient that the answer decides.
enum : int {
  kAnswerGoesOn = -1,
  kAnswerDone = 0,     // END
  kAnswerRefused = 1,  // ERR
  kAnswerUsage = 2,    // a --cols name the table lacks
  kAnswerBroken = 3,   // the connection ended before END
};

class AnswerReader {
 public:
  AnswerReader(AnswerOptions options, std::ostream& out, std::ostream& err);

  // Takes one line of the answer, without its "\n". Returns kAnswerGoesOn
  // while more is to come, else the exit status.
  int Line(std::string_view line);
  // The connection ended before END or ERR: prints what was taken, says so.
  int Broken();

 private:
  bool SetColumns();
  void Row(const std::string& handle, const std::string& kind, const std::string& sampleNo,
           const std::string& hex);
  void Flush();
  void FlushRaised();

  AnswerOptions opt_;
  std::ostream& out_;
  std::ostream& err_;
  // The column set being received (COLS, then its COL lines).
  std::vector<std::array<std::string, 4>> cols_;
  std::string colsTable_;
  int colsSize_ = 0;
  size_t colsExpected_ = 0;
  bool colsComplete_ = true;  // rows before any COLS are shown as bytes
  // The column set rows are decoded with.
  std::string table_;
  int rowSize_ = 0;
  std::vector<std::string> names_;  // kept alive for the descriptions
  std::vector<ColumnDesc> columns_;
  std::vector<size_t> shown_;                      // indexes into columns_
  std::vector<bool> numeric_;                      // per shown column
  std::vector<std::vector<std::string>> pending_;  // rows for the aligned table
  // Situation results (RAISED, then its NODE lines).
  std::vector<std::string> raised_;
  size_t raisedExpected_ = 0;
  bool raisedOpen_ = false;
  std::string raisedSample_;
  bool afterRaised_ = false;  // a situation's line was the last thing printed
};

// Feeds `bytes` (lines ending in "\n") to an AnswerReader as qvnclient does
// with what it receives; returns the exit status (kAnswerBroken when no END
// or ERR came).
int ReadAnswer(std::string_view bytes, const AnswerOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace qvn::fwclient
