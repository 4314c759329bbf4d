// The configuration stream: parsing, writing, and what it refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jfo_config.h"

namespace {

using JFO::AgentConfig;
using JFO::ConfigParser;
using JFO::ConfigWriter;
using JFO::String;

// The configuration as text, one item per line, for comparisons.
String dump(const AgentConfig& config) {
  // The angle brackets make blanks and empty texts visible: an empty value shows as "<empty>=<>".
  // Names are taken in the order the getters give them, so comparing two dumps compares order as
  // well as content.
  String out;
  for (const String& name : config.getInstanceNames()) {
    out += "I<" + name + ">\n";
    const JFO::InstanceConfig* instance = config.getInstance(name);
    for (const String& sectionName : instance->getSectionNames()) {
      out += " S<" + sectionName + ">\n";
      const JFO::ConfigSection* section = instance->getSection(sectionName);
      for (const String& key : section->getKeys()) {
        String value;
        // A key that getKeys lists but getEntryValue does not find fails the calling test, and the
        // dump still goes on to the end.
        EXPECT_TRUE(section->getEntryValue(key, value));
        out += "  <" + key + ">=<" + value + ">\n";
      }
    }
  }
  return out;
}

// One accepted stream: what labels a failure, and parsed is the exact dump text expected for it.
struct GoodCase {
  const char* what;
  String stream;
  String parsed;
};

// Only the first "=" of a setting parts key from value: " k =  a=b \"c\" " gives key "k" and value
// "a=b \"c\"". A header's name runs to the last "]", so "[instance:a:b]]" names "a:b]".
TEST(ConfigParser, ReadsValidStreams) {
  const std::vector<GoodCase> cases = {
      {"empty text", "", ""},
      {"comments and blank lines only", "# a\n\n   \n\t\n#[instance:x]\n", ""},
      {"one instance, one section",
       "[instance:P01]\n[section:SAPSETTINGS]\nsap_hostname=host1\nsap_userid=USER1\n",
       "I<P01>\n S<SAPSETTINGS>\n  <sap_hostname>=<host1>\n  <sap_userid>=<USER1>\n"},
      {"CRLF line ends, last line without a line end",
       "[instance:P01]\r\n[section:S]\r\nk=v\r\nk2=v2", "I<P01>\n S<S>\n  <k>=<v>\n  <k2>=<v2>\n"},
      {"empty instance name, instance without sections", "[instance:]\n[instance:B]\n",
       "I<>\nI<B>\n"},
      {"blanks and tabs around a key and a value go; the value keeps inner blanks, further = and "
       "quotes",
       "[instance:A]\n[section:S]\n k =  a=b \"c\" \nempty=\n\tsap_hostname\t=\thost1\t\nblank = "
       "\t\nin ner=x\n",
       "I<A>\n S<S>\n  <k>=<a=b \"c\">\n  <empty>=<>\n  <sap_hostname>=<host1>\n  <blank>=<>\n  "
       "<in ner>=<x>\n"},
      {"names may hold : and ]", "[instance:a:b]]\n[section:x:y]\n", "I<a:b]>\n S<x:y>\n"},
      {"order of instances, sections and keys is kept",
       "[instance:Z]\n[section:B]\nz=1\na=2\n[section:A]\n[instance:A]\n[section:S]\nm=3\n",
       "I<Z>\n S<B>\n  <z>=<1>\n  <a>=<2>\n S<A>\nI<A>\n S<S>\n  <m>=<3>\n"},
  };
  for (const GoodCase& c : cases) {
    // A fresh configuration for each case, as an instance left from an earlier one would show up
    // in the dump.
    AgentConfig config;
    String error;
    EXPECT_TRUE(ConfigParser::parseConfigFromStream(c.stream, config, &error))
        << c.what << ": " << error;
    EXPECT_EQ(dump(config), c.parsed) << c.what;
  }
}

// One refused stream with the whole error text expected, so a change of wording in the parser has
// to be made here too.
struct BadCase {
  String stream;
  String error;
};

TEST(ConfigParser, RefusesBrokenStreamsWithTheLineAndReason) {
  const std::vector<BadCase> cases = {
      {"k=v\n", "line 1: a setting outside any section"},
      {"[instance:A]\nk=v\n", "line 2: a setting outside any section"},
      {"[section:S]\n", "line 1: a section before any instance"},
      {"[instance:A]\n[section:S]\nsap_password=se\rcret\n", "line 3: a line break inside a line"},
      {"[instance:A\r]\n", "line 1: a line break inside a line"},
      {"[instance:A]\n[section:S]\nk=v\rw\r\n", "line 3: a line break inside a line"},
      {String("[instance:A]\n[section:S]\nk=a\0b\n", 30), "line 3: a NUL byte"},
      {"[instance:A\n", "line 1: a header without its closing \"]\""},
      {"[\n", "line 1: a header without its closing \"]\""},
      {"[]\n", "line 1: a header that is neither [instance:NAME] nor [section:NAME]"},
      {"[instance]\n", "line 1: a header that is neither [instance:NAME] nor [section:NAME]"},
      {"[Instance:A]\n", "line 1: a header that is neither [instance:NAME] nor [section:NAME]"},
      {"[instance:A]\n[section:]\n", "line 2: a section without a name"},
      {"[instance:A]\n[instance:A]\n", "line 2: instance \"A\" given twice"},
      {"[instance:A]\n[section:S]\n[section:S]\n",
       "line 3: section \"S\" given twice in its instance"},
      {"[instance:A]\n[section:S]\nk=1\nk=2\n", "line 4: key \"k\" given twice in its section"},
      {"[instance:A]\n[section:S]\n=v\n", "line 3: a setting without a key"},
      {"[instance:A]\n[section:S]\n \t =v\n", "line 3: a setting without a key"},
      {"[instance:A]\n[section:S]\nk=1\n k =2\n", "line 4: key \"k\" given twice in its section"},
      {"[instance:A]\n[section:S]\n #k=v\n", "line 3: a key that begins with \"#\" or \"[\""},
      {"[instance:A]\n[section:S]\n [k=v\n", "line 3: a key that begins with \"#\" or \"[\""},
      {"[instance:A]\n[section:S]\njust text\n",
       "line 3: neither a header, a comment nor key=value"},
  };
  for (const BadCase& c : cases) {
    AgentConfig config;
    String error;
    EXPECT_FALSE(ConfigParser::parseConfigFromStream(c.stream, config, &error)) << c.stream;
    EXPECT_EQ(error, c.error) << c.stream;
    // Nothing half-parsed is left behind.
    EXPECT_TRUE(config.getInstanceNames().empty()) << c.stream;
  }
  // Without an error string the result is the same.
  AgentConfig config;
  EXPECT_FALSE(ConfigParser::parseConfigFromStream("x\n", config));
}

// The value is broken by a bare "\r" in its middle, and the error is searched for the piece on
// either side of it.
TEST(ConfigParser, ErrorsNeverQuoteAValue) {
  AgentConfig config;
  String error;
  // ASSERT, because after a successful parse the searches below would prove nothing.
  ASSERT_FALSE(ConfigParser::parseConfigFromStream(
      "[instance:A]\n[section:S]\nsap_password=Sec\rret9\n", config, &error));
  EXPECT_EQ(error.find("Sec"), String::npos) << error;
  EXPECT_EQ(error.find("ret9"), String::npos) << error;
}

// Builds a configuration in memory, compares the written text byte for byte in both modes, and
// then parses each text again.
TEST(ConfigWriter, WritesWhatTheParserReadsBack) {
  AgentConfig config;
  JFO::InstanceConfig* a = config.createInstance("P01");
  JFO::ConfigSection* s = a->addSection("SAPSETTINGS");
  ASSERT_TRUE(s->writeEntry("sap_hostname", "host1"));
  // This pair is written as "spaced key=a = b"; it reads back whole because the key ends at the
  // first "=".
  ASSERT_TRUE(s->writeEntry("spaced key", "a = b"));
  ASSERT_TRUE(s->writeEntry("empty", ""));
  ASSERT_NE(a->addSection("OTHER"), nullptr);
  // An instance may have an empty name, while a section may not: addSection("") gives null in the
  // test below.
  ASSERT_NE(config.createInstance(""), nullptr);

  String packed, spaced;
  ASSERT_TRUE(ConfigWriter(false).writeStream(config, packed));
  ASSERT_TRUE(ConfigWriter(true).writeStream(config, spaced));
  EXPECT_EQ(packed,
            "[instance:P01]\n[section:SAPSETTINGS]\nsap_hostname=host1\nspaced key=a = b\nempty=\n"
            "[section:OTHER]\n[instance:]\n");
  // The spaced mode differs by one blank line before the second instance; there is none before the
  // first or between sections.
  EXPECT_EQ(spaced,
            "[instance:P01]\n[section:SAPSETTINGS]\nsap_hostname=host1\nspaced key=a = b\nempty=\n"
            "[section:OTHER]\n\n[instance:]\n");
  for (const String& text : {packed, spaced}) {
    AgentConfig back;
    ASSERT_TRUE(ConfigParser::parseConfigFromStream(text, back));
    EXPECT_EQ(dump(back), dump(config));
  }
}

TEST(ConfigSection, RefusesWhatTheStreamCannotCarry) {
  JFO::ConfigSection s("S");
  // Each of these would read back as something else or not at all: "a=b" would be cut at its "=",
  // "#k" taken for a comment, "[k" for a header, and an empty key is refused by the parser.
  for (const char* key : {"", "a=b", "#k", "[k", "k\n", "k\r", "a\nb"})
    EXPECT_FALSE(s.writeEntry(key, "v")) << key;
  // The length 3 keeps the NUL and the "b" after it in the last value.
  for (const String& value : {String("a\nb"), String("a\rb"), String("\n"), String("a\0b", 3)})
    EXPECT_FALSE(s.writeEntry("k", value));
  EXPECT_TRUE(s.getKeys().empty());
  // A key written again keeps its place and takes the new value.
  ASSERT_TRUE(s.writeEntry("a", "1"));
  ASSERT_TRUE(s.writeEntry("b", "2"));
  ASSERT_TRUE(s.writeEntry("a", "3"));
  // The old text shows that the call really sets v. For the missing key further down, v must
  // likewise go from "3" to empty.
  String v = "stale";
  EXPECT_TRUE(s.getEntryValue("a", v));
  EXPECT_EQ(v, "3");
  EXPECT_EQ(s.getKeys()[0], "a");
  EXPECT_FALSE(s.getEntryValue("missing", v));
  EXPECT_EQ(v, "");
  // Three writes have left two keys, "a" and "b", so index 2 is the first past the end. Had the
  // second write of "a" added another entry, nothing would be thrown.
  EXPECT_THROW((void)s.getKeys()[2], std::out_of_range);

  AgentConfig config;
  EXPECT_EQ(config.createInstance("a\nb"), nullptr);
  ASSERT_NE(config.createInstance("A"), nullptr);
  // A name already in use gives null, not the existing instance, so callers that want that one
  // must ask getInstance.
  EXPECT_EQ(config.createInstance("A"), nullptr);
  EXPECT_EQ(config.getInstance("A")->addSection(""), nullptr);
  EXPECT_EQ(config.getInstance("missing"), nullptr);
}

// Random damage to a valid stream: every result is either a clean refusal
// naming a line, or a configuration that the writer and parser reproduce.
TEST(ConfigParser, SurvivesRandomlyDamagedStreams) {
  // The valid stream mixes both line ends and has a comment, a blank line, a value holding "=", an
  // empty value and the same section name in two instances, so that small edits reach many of the
  // parser's rules.
  const String good =
      "# stream\n[instance:P01]\n[section:SAPSETTINGS]\nsap_hostname=host1\nsap_password=x=y\n\n"
      "[section:OTHER]\nk=\n[instance:P02]\r\n[section:SAPSETTINGS]\r\nsap_userid=U\r\n";
  // The length keeps the NUL inside the literal and also takes in its terminator, so NUL is drawn
  // two times in 13 and each other character once.
  const String alphabet = String("\n\r[]=:#\0 aZ\"", 13);
  // With a fixed seed a failing round comes back in every run. The standard fixes the numbers of
  // mt19937, so plain remainders give the same edits with any library.
  std::mt19937 rng(20261217);
  int refused = 0, accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    String text = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // One more than the size lets an insert append at the end. Erasing and replacing have no
      // character there and leave the text as it is.
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    AgentConfig config;
    String error;
    if (!ConfigParser::parseConfigFromStream(text, config, &error)) {
      ++refused;
      // Searching backwards from position 0 can match only at the very start, so this tests for
      // the prefix.
      EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
      EXPECT_TRUE(config.getInstanceNames().empty());
      continue;
    }
    ++accepted;
    String written;
    // Whatever the parser accepts, the writer must be able to write; a failure here means their
    // rules have drifted apart.
    ASSERT_TRUE(ConfigWriter(false).writeStream(config, written));
    AgentConfig back;
    ASSERT_TRUE(ConfigParser::parseConfigFromStream(written, back, &error)) << error;
    // The dumps are compared and not the texts, because comments, blank lines and "\r\n" line ends
    // do not survive the rewriting.
    EXPECT_EQ(dump(back), dump(config));
  }
  // Both outcomes must have occurred, or the checks of one branch would never have run.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
