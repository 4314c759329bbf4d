/*
 * Checks the operator message functions against small catalogs written to a temporary directory:
 * reading a catalog, filling inserts into its texts, showing messages and closing it. tunmsom
 * opens a catalog, tunmswm then finds a text by identifier alone, without a handle, and tunmscm
 * closes it, so the order of these calls decides what a message looks like. Results are read from
 * return codes, from an observer that copies the messages, and from the operator log. The last
 * tests compare the agent's own catalog with a list of message numbers and insert counts, and with
 * its copy in the build tree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tunms.h"
#include "test_util.h"

namespace {

using qvn::fwtest::ReadLines;
using qvn::fwtest::TempDir;
using qvn::fwtest::WriteFile;

// Keeps copies of the messages shown during its life. The observer holds `this`, so it is removed
// in the destructor before the vector goes.
class MessageCapture {
 public:
  MessageCapture() {
    id_ = qvn::fw::AddMessageObserver(
        [this](const qvn::fw::OperatorMessage& m) { messages.push_back(m); });
  }
  ~MessageCapture() { qvn::fw::RemoveMessageObserver(id_); }
  std::vector<qvn::fw::OperatorMessage> messages;

 private:
  int id_;
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = dir_.file("qvnmsgf.msg");
    // Mixes what the reader must accept: a comment, an empty line, a line ending in CRLF, a text
    // without inserts, and %% for a plain percent sign.
    WriteFile(catalog_,
              "# test catalog\n"
              "\n"
              "QVN0043 SAP calls are failing: %1.\n"
              "QVN0023 RFC connection to host %1, gateway %2 failed.\r\n"
              "QVN0005 No central instance.\n"
              "QVN0099 100%% of %3 and %1\n");
    qvn::fw::SetMessageFile(dir_.file("operator.log"));
  }
  // Takes the log off the temporary directory before dir_ is destroyed.
  void TearDown() override { qvn::fw::SetMessageFile(std::string()); }
  // Passes the length explicitly; other tests pass -1 and rely on the path's terminator.
  int Open(TUNMS_HANDLE* h) {
    return tunmsom(catalog_.c_str(), static_cast<int>(catalog_.size()), h);
  }

  TempDir dir_;
  std::string catalog_;
};

TEST_F(CatalogTest, ShowsMessageWithInsertsLookedUpWithoutTrailingBlanks) {
  MessageCapture cap;
  TUNMS_HANDLE h;
  ASSERT_EQ(Open(&h), TUNMS_OK);
  // The two blanks after the identifier are not part of it: the catalog has it without them, and
  // the observer gets it without them too. The number that follows says how many inserts come
  // after it.
  EXPECT_EQ(tunmswm("QVN0043  ", 1, "Excessive consecutive RfcCallReceive failures"), TUNMS_OK);
  EXPECT_EQ(tunmswm("QVN0023  ", 2, "sapci", "sapgw"), TUNMS_OK);
  EXPECT_EQ(tunmswm("QVN0005  ", 0), TUNMS_OK);
  EXPECT_EQ(tunmscm(h), TUNMS_OK);

  ASSERT_EQ(cap.messages.size(), 3u);
  EXPECT_EQ(cap.messages[0].id, "QVN0043");
  EXPECT_EQ(cap.messages[0].text,
            "SAP calls are failing: Excessive consecutive RfcCallReceive failures.");
  EXPECT_TRUE(cap.messages[0].found);
  // This text comes from the CRLF line, so it also shows that no carriage return is left at its
  // end.
  EXPECT_EQ(cap.messages[1].text, "RFC connection to host sapci, gateway sapgw failed.");
  EXPECT_EQ(cap.messages[1].inserts, (std::vector<std::string>{"sapci", "sapgw"}));
  EXPECT_EQ(cap.messages[2].text, "No central instance.");

  const auto lines = ReadLines(dir_.file("operator.log"));
  ASSERT_EQ(lines.size(), 3u);
  // Compares from position 24 on, past what the log writes ahead of the identifier.
  EXPECT_EQ(lines[0].substr(24),
            "QVN0043 SAP calls are failing: Excessive consecutive RfcCallReceive failures.");
  EXPECT_EQ(qvn::fw::RecentMessages().back().id, "QVN0005");
}

TEST_F(CatalogTest, InsertsExpandByNumberMissingOnesAreEmpty) {
  // Inserts count from 1, so %3 takes "c" and %1 takes "a", in whatever order the text names them.
  EXPECT_EQ(qvn::fw::ExpandCatalogText("100%% of %3 and %1", {"a", "b", "c"}), "100% of c and a");
  // %2 and %9 have no insert and vanish, leaving only the dashes.
  EXPECT_EQ(qvn::fw::ExpandCatalogText("%1-%2-%9", {"x"}), "x--");
  // A percent sign followed by neither a digit nor another percent sign stays as it is, also at
  // the very end.
  EXPECT_EQ(qvn::fw::ExpandCatalogText("50%x %", {}), "50%x %");
  MessageCapture cap;
  TUNMS_HANDLE h;
  ASSERT_EQ(Open(&h), TUNMS_OK);
  // The cast matters because a variable argument list carries no type information. The null is
  // insert 2, which the text does not use; %3 is beyond the count and becomes empty, hence the two
  // blanks in the result.
  tunmswm("QVN0099  ", 2, "first", static_cast<const char*>(nullptr));
  tunmscm(h);
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_EQ(cap.messages[0].text, "100% of  and first");
}

// The return code tells the failure, but the message is shown all the same: `found` is false and
// the text is the inserts joined by a blank.
TEST_F(CatalogTest, UnknownIdentifierOrNoCatalogStillShowsTheInserts) {
  MessageCapture cap;
  EXPECT_EQ(tunmswm("QVN0043  ", 1, "no catalog open"), TUNMS_E_NOCATALOG);
  TUNMS_HANDLE h;
  ASSERT_EQ(Open(&h), TUNMS_OK);
  EXPECT_EQ(tunmswm("QVN0777  ", 2, "a", "b"), TUNMS_E_NOTFOUND);
  tunmscm(h);
  ASSERT_EQ(cap.messages.size(), 2u);
  EXPECT_FALSE(cap.messages[0].found);
  EXPECT_EQ(cap.messages[0].text, "no catalog open");
  EXPECT_EQ(cap.messages[1].id, "QVN0777");
  EXPECT_EQ(cap.messages[1].text, "a b");
}

TEST_F(CatalogTest, OpenFailuresReturnNonZero) {
  TUNMS_HANDLE h;
  const std::string missing = dir_.file("missing.msg");
  EXPECT_EQ(tunmsom(missing.c_str(), static_cast<int>(missing.size()), &h), TUNMS_E_OPEN);
  EXPECT_EQ(tunmsom(dir_.path().c_str(), -1, &h), TUNMS_E_OPEN);  // a directory
  EXPECT_EQ(tunmsom(nullptr, 0, &h), TUNMS_E_ARG);
  // Length 0 means an empty path, which is a failure to open, not a bad argument as a null path
  // is.
  EXPECT_EQ(tunmsom(catalog_.c_str(), 0, &h), TUNMS_E_OPEN);
  EXPECT_EQ(tunmsom(catalog_.c_str(), -1, nullptr), TUNMS_E_ARG);
  const std::string bad = dir_.file("bad.msg");
  // The second line has an identifier but no text, and that one line makes the whole open fail
  // although the first line is good.
  WriteFile(bad, "QVN0001 fine\nQVN0002\n");
  EXPECT_EQ(tunmsom(bad.c_str(), -1, &h), TUNMS_E_FORMAT);
}

TEST_F(CatalogTest, PathLengthLimitsThePath) {
  TUNMS_HANDLE h;
  // No file has the longer name, so the open succeeds only if the length cuts off "XYZ".
  const std::string padded = catalog_ + "XYZ";
  ASSERT_EQ(tunmsom(padded.c_str(), static_cast<int>(catalog_.size()), &h), TUNMS_OK);
  EXPECT_EQ(tunmscm(h), TUNMS_OK);
}

TEST_F(CatalogTest, CloseTwiceIsRefused) {
  TUNMS_HANDLE h;
  ASSERT_EQ(Open(&h), TUNMS_OK);
  EXPECT_EQ(tunmscm(h), TUNMS_OK);
  // The first close used the handle up; a handle that was never opened gets the same answer.
  EXPECT_EQ(tunmscm(h), TUNMS_E_HANDLE);
  EXPECT_EQ(tunmscm(TUNMS_HANDLE{nullptr, 0}), TUNMS_E_HANDLE);
}

TEST(CatalogParse, MalformedCatalogsNameTheLine) {
  // `where` is the line number expected in the error text. For a repeated identifier it is the
  // second line, not the first.
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {"QVN0001 ok\nQVN0002\n", "line 2"},  // no text
      {"QVN0001 ok\n  QVN0002 indented\n", "line 2"},
      {"QVN-01 dash\n", "line 1"},
      {"QVN0001 one\nQVN0001 again\n", "line 2"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 too long\n", "line 1"},
  };
  for (const auto& c : cases) {
    int code = 0;
    std::string error;
    EXPECT_FALSE(qvn::fw::MessageCatalog::Parse(c.text, &code, &error).has_value()) << c.text;
    EXPECT_EQ(code, TUNMS_E_FORMAT);
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
  }
  // Starts with a UTF-8 byte order mark, separates with a tab, and ends the text with blanks that
  // are dropped. The comment and the line of blanks add no entry.
  auto ok = qvn::fw::MessageCatalog::Parse("\xEF\xBB\xBFQVN0001\ttab separated  \n# c\n   \n");
  ASSERT_TRUE(ok.has_value());
  ASSERT_NE(ok->Find("QVN0001  "), nullptr);
  EXPECT_EQ(*ok->Find("QVN0001"), "tab separated");
  EXPECT_EQ(ok->Find("QVN0002"), nullptr);
}

// Every operator message the agent and the utilities raise, with its insert count.
TEST(AgentCatalog, HasATextForEveryMessageRaisedUsingAllInserts) {
  // `number` is the last part of the identifier, put after "QVN0" below; `inserts` is how many
  // values the code passes with the message.
  struct Msg {
    const char* number;
    int inserts;
  } raised[] = {
      {"001", 3},
      {"004", 2},
      {"005", 0},
      {"012", 0},
      {"013", 0},
      {"014", 1},
      {"015", 0},
      {"016", 0},
      {"017", 1},
      {"018", 1},
      {"019", 1},
      {"020", 1},
      {"021", 1},
      {"022", 0},
      {"023", 2},
      {"024", 2},
      {"025", 2},
      {"026", 0},
      {"027", 2},
      {"035", 3},
      {"036", 1},
      {"041", 2},
      {"042", 1},
      {"043", 1},
      {"044", 2},
      {"045", 4},
      {"300", 2},
      // The Windows service host.
      {"006", 1},
      {"007", 1},
      {"008", 0},
      {"011", 1},
  };
  int code = -1;
  std::string error;
  auto cat = qvn::fw::MessageCatalog::Load(QVN_TEST_AGENT_CATALOG, &code, &error);
  ASSERT_TRUE(cat.has_value()) << error;
  for (const auto& m : raised) {
    const std::string id = std::string("QVN0") + m.number;
    const std::string* text = cat->Find(id + "  ");
    ASSERT_NE(text, nullptr) << id;
    std::set<int> used;
    // Collects the insert numbers a text uses. The character after a percent sign is skipped, so
    // in "%%1" the second sign is not taken as the start of %1.
    for (std::size_t i = 0; i + 1 < text->size(); ++i) {
      if ((*text)[i] == '%' && (*text)[i + 1] >= '1' && (*text)[i + 1] <= '9')
        used.insert((*text)[i + 1] - '0');
      if ((*text)[i] == '%') ++i;
    }
    // For 3 inserts this is {1, 2, 3}. Comparing sets finds both an insert the text leaves out and
    // one that is never passed, while using an insert twice is allowed.
    std::set<int> want;
    for (int k = 1; k <= m.inserts; ++k) want.insert(k);
    EXPECT_EQ(used, want) << id << ": " << *text;
  }
  // The loop found each listed identifier, so equal sizes mean that the catalog has no entry
  // beyond the list. A new message has to be added in both places.
  EXPECT_EQ(cat->Entries().size(), std::size(raised));
}

TEST(AgentCatalog, BuildTreeCopyMatchesTheSource) {
  EXPECT_EQ(qvn::fwtest::ReadFile(QVN_TEST_AGENT_CATALOG_COPY),
            qvn::fwtest::ReadFile(QVN_TEST_AGENT_CATALOG));
}

}  // namespace
