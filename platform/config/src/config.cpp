// Configurations, their stream parser and writer.
#include <algorithm>

#include "jfo_config.h"
#include "lines.h"

namespace JFO {
namespace {

// The length 3 is given because the literal holds a NUL, which would otherwise end the set after
// "\r\n" and let NUL bytes through.
bool hasLineBreakOrNul(const String& s) {
  return s.find_first_of(String("\r\n\0", 3)) != String::npos;
}

// An empty string counts as blank too, so a caller that gets false may read the first character.
bool isBlank(const String& s) { return s.find_first_not_of(" \t") == String::npos; }

// Returns false whatever happens, so a caller can report and refuse in one return statement. A
// null `error` drops the message.
bool fail(String* error, std::size_t lineNo, const String& why) {
  if (error != nullptr) *error = "line " + std::to_string(lineNo) + ": " + why;
  return false;
}

}  // namespace

// The empty test comes first because key[0] is read later in the same condition. These are the
// characters that would make a written entry read back as a comment, a header or a different key.
bool isValidKey(const String& key) {
  return !key.empty() && key.find('=') == String::npos && key[0] != '#' && key[0] != '[' &&
         !hasLineBreakOrNul(key);
}

bool isValidValue(const String& value) { return !hasLineBreakOrNul(value); }

bool isValidInstanceName(const String& name) { return !hasLineBreakOrNul(name); }

bool isValidSectionName(const String& name) { return !name.empty() && !hasLineBreakOrNul(name); }

// `value` is overwritten in both cases, so nothing from an earlier lookup survives a miss.
bool ConfigSection::getEntryValue(const String& key, String& value) const {
  const String* found = entries_.find(key);
  if (found == nullptr) {
    value.clear();
    return false;
  }
  value = *found;
  return true;
}

// Both checks run before the entry is touched, so a refused call leaves an existing value in
// place.
bool ConfigSection::writeEntry(const String& key, const String& value) {
  if (!isValidKey(key) || !isValidValue(value)) return false;
  entries_.set(key, value);
  return true;
}

Array<String> ConfigSection::getKeys() const { return entries_.keys(); }

// A linear search with an exact, case-sensitive match. The section stays owned by this object; the
// pointer is valid as long as the object lives.
ConfigSection* ConfigBase::getSection(const String& name) const {
  for (const auto& s : sections_)
    if (s->getName() == name) return s.get();
  return nullptr;
}

// Sections are held through unique_ptr, so growth of the vector moves only the pointers and
// sections handed out earlier keep their address. The parser relies on this while it fills a
// section.
ConfigSection* ConfigBase::addSection(const String& name) {
  if (!isValidSectionName(name) || getSection(name) != nullptr) return nullptr;
  sections_.push_back(std::make_unique<ConfigSection>(name));
  return sections_.back().get();
}

Array<String> ConfigBase::getSectionNames() const {
  Array<String> names;
  for (const auto& s : sections_) names.add(s->getName());
  return names;
}

Array<String> AgentConfig::getInstanceNames() const {
  Array<String> names;
  for (const auto& i : instances_) names.add(i->getName());
  return names;
}

InstanceConfig* AgentConfig::getInstance(const String& name) const {
  for (const auto& i : instances_)
    if (i->getName() == name) return i.get();
  return nullptr;
}

// An empty name is accepted here, unlike for sections, but can be taken only once like any other.
InstanceConfig* AgentConfig::createInstance(const String& name) {
  if (!isValidInstanceName(name) || getInstance(name) != nullptr) return nullptr;
  instances_.push_back(std::make_unique<InstanceConfig>(name));
  return instances_.back().get();
}

// Works line by line with two cursors, the current instance and the current section. A header
// moves a cursor and an entry goes to the section cursor. Every refusal returns at once through
// `refuse`.
bool ConfigParser::parseConfigFromStream(const String& text, AgentConfig& config, String* error) {
  InstanceConfig* instance = nullptr;
  ConfigSection* section = nullptr;
  std::size_t lineNo = 0;
  // Clearing destroys the instances that `instance` and `section` point into, so neither may be
  // used after this call.
  auto refuse = [&](const String& why) {
    config.clear();
    return fail(error, lineNo, why);
  };
  for (const String& line : detail::splitLines(text)) {
    ++lineNo;
    // splitLines has already taken one "\r" off the end of the line, so one found here stands
    // inside the line or was doubled at its end.
    if (line.find('\r') != String::npos) return refuse("a line break inside a line");
    if (line.find('\0') != String::npos) return refuse("a NUL byte");
    // The blank test must come first, since it keeps line[0] from being read on an empty line. A
    // "#" after leading blanks is not a comment here; such a line goes on to the entry checks.
    if (isBlank(line) || line[0] == '#') continue;

    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 2)
        return refuse("a header without its closing \"]\"");
      // "[section:A:B]" gives inner "section:A:B" and colon 7, hence kind "section" and name
      // "A:B": only the first colon separates. Without a colon, kind is the whole inner text and
      // the header is refused below.
      const String inner = line.substr(1, line.size() - 2);
      const std::size_t colon = inner.find(':');
      const String kind = inner.substr(0, colon);
      const String name = colon == String::npos ? String() : inner.substr(colon + 1);
      if (colon != String::npos && kind == "instance") {
        if (config.getInstance(name) != nullptr)
          return refuse("instance \"" + name + "\" given twice");
        instance = config.createInstance(name);
        // A new instance has no current section, so an entry before its first section header is
        // refused instead of landing in the previous instance.
        section = nullptr;
      } else if (colon != String::npos && kind == "section") {
        if (instance == nullptr) return refuse("a section before any instance");
        if (name.empty()) return refuse("a section without a name");
        if (instance->getSection(name) != nullptr)
          return refuse("section \"" + name + "\" given twice in its instance");
        // Cannot be null: the empty and duplicate names were refused above, and line breaks and
        // NUL bytes before that.
        section = instance->addSection(name);
      } else {
        return refuse("a header that is neither [instance:NAME] nor [section:NAME]");
      }
      continue;
    }

    const std::size_t eq = line.find('=');
    if (eq == String::npos) return refuse("neither a header, a comment nor key=value");
    if (section == nullptr) return refuse("a setting outside any section");
    // Blanks around the "=" separate, as in the key=value files: a key
    // kept with its blank would be read, and then never written out.
    const String key = detail::trimBlanks(line.substr(0, eq));
    if (key.empty()) return refuse("a setting without a key");
    // Reached by a line such as " #x=1", whose first character is a blank but whose trimmed key
    // begins with "#". The other reasons for an invalid key were ruled out earlier.
    if (!isValidKey(key)) return refuse("a key that begins with \"#\" or \"[\"");
    String ignored;
    // Must come before writeEntry, which would quietly replace the first value.
    if (section->getEntryValue(key, ignored))
      return refuse("key \"" + key + "\" given twice in its section");
    // The result can be ignored because key and value have passed the same checks by now. For
    // "a=b=c" the key is "a" and the value "b=c".
    section->writeEntry(key, detail::trimBlanks(line.substr(eq + 1)));
  }
  return true;
}

// The stream is built in `out` and moved to `text` only at the end, so a refusal halfway leaves
// `text` empty, not cut short.
bool ConfigWriter::writeStream(const AgentConfig& config, String& text) const {
  text.clear();
  String out;
  bool first = true;
  for (const String& name : config.getInstanceNames()) {
    if (!isValidInstanceName(name)) return false;
    if (spaced_ && !first) out += '\n';
    first = false;
    out += "[instance:" + name + "]\n";
    const InstanceConfig* instance = config.getInstance(name);
    for (const String& sectionName : instance->getSectionNames()) {
      if (!isValidSectionName(sectionName)) return false;
      out += "[section:" + sectionName + "]\n";
      const ConfigSection* section = instance->getSection(sectionName);
      for (const String& key : section->getKeys()) {
        String value;
        section->getEntryValue(key, value);
        // Checks again what writeEntry enforces, so that no line is written that would break the
        // stream's structure.
        if (!isValidKey(key) || !isValidValue(value)) return false;
        out += key + "=" + value + "\n";
      }
    }
  }
  text = std::move(out);
  return true;
}

namespace detail {

// The pointer leads into the vector's storage; a later set that adds a key may move that storage
// and leave the pointer dangling.
const String* Entries::find(const String& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

void Entries::set(const String& key, String value) {
  // The position offered is the one a new item would get. After "a" and "b" sit at 0 and 1,
  // setting "a" again adds nothing and yields 0, so its value is replaced in place. Positions stay
  // right because items are never removed or reordered.
  const auto [it, added] = index_.try_emplace(key, items_.size());
  if (added)
    items_.emplace_back(key, std::move(value));
  else
    items_[it->second].second = std::move(value);
}

Array<String> Entries::keys() const {
  Array<String> keys;
  for (const auto& item : items_) keys.add(item.first);
  return keys;
}

// " a b " has its first non-blank at 1 and its last at 3, giving length 3 and "a b"; inner blanks
// stay. An all-blank text returns early, as there is no first position to cut from.
String trimBlanks(const String& s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == String::npos) return String();
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "a\r\nb" gives "a" and "b". Since `pos` steps past each "\n", a text ending in "\n" yields no
// extra empty line, while an empty line in the middle is kept and line numbers stay true.
std::vector<String> splitLines(const String& text) {
  std::vector<String> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == String::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    pos = end + 1;
  }
  return lines;
}

}  // namespace detail
}  // namespace JFO
