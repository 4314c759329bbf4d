// The framework's configuration library: configurations of agent instances,
// each with named sections of key/value entries, and the configuration stream
// that carries them.
//
// Stream format (one item per line, lines end with "\n"; "\r\n" is accepted):
//
//   # a comment (a "#" in the first column)
//   [instance:P01]
//   [section:SAPSETTINGS]
//   sap_hostname=host1
//
// "[instance:NAME]" starts an instance (the name may be empty), "[section:NAME]"
// a section of the current instance (the name may not be empty), and every
// other line that is not empty, not blank and not a comment is an entry of the
// current section: the key is the text before the first "=", the value the
// whole text after it, each without the blanks and tabs around it
// ("sap_hostname = host1" is the key sap_hostname with the value host1).
// Names, keys and values can hold no line break (and no NUL byte); a key is
// not empty, holds no "=" and does not begin with "#" or "[". An instance
// name, a section name within its instance and a key within its section are
// given once. Order is kept everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace JFO {

using String = std::string;

// A list whose element access checks the index (std::out_of_range).
template <class T>
class Array {
 public:
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_.at(i); }
  void add(T item) { items_.push_back(std::move(item)); }
  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

namespace detail {

// Key/value pairs in the order their keys came, with an index by key, so that
// a section or file of many keys is read in time linear in their number.
class Entries {
 public:
  // The value of `key`, or null.
  const String* find(const String& key) const;
  // Adds the pair, or replaces the value of a key already present (the key
  // keeps its place).
  void set(const String& key, String value);
  Array<String> keys() const;

 private:
  std::vector<std::pair<String, String>> items_;
  std::unordered_map<String, std::size_t> index_;
};

}  // namespace detail

// What the stream can carry (see above).
bool isValidKey(const String& key);
bool isValidValue(const String& value);
bool isValidInstanceName(const String& name);
bool isValidSectionName(const String& name);

class ConfigSection {
 public:
  explicit ConfigSection(String name) : name_(std::move(name)) {}
  const String& getName() const { return name_; }
  // Assigns the key's value to `value`; a missing key gives "" and false.
  bool getEntryValue(const String& key, String& value) const;
  // Adds the entry, or replaces the value of a key already present (the key
  // keeps its place). False, and nothing changes, when the key or the value
  // cannot be carried by the stream.
  bool writeEntry(const String& key, const String& value);
  // The keys in order.
  Array<String> getKeys() const;

 private:
  String name_;
  detail::Entries entries_;
};

class ConfigBase {
 public:
  ConfigBase() = default;
  ConfigBase(const ConfigBase&) = delete;
  ConfigBase& operator=(const ConfigBase&) = delete;
  virtual ~ConfigBase() = default;

  // The section of that name, or null.
  ConfigSection* getSection(const String& name) const;
  // A new, empty section; null when the name is taken or invalid.
  ConfigSection* addSection(const String& name);
  Array<String> getSectionNames() const;

 private:
  std::vector<std::unique_ptr<ConfigSection>> sections_;
};

class InstanceConfig : public ConfigBase {
 public:
  explicit InstanceConfig(String name) : name_(std::move(name)) {}
  const String& getName() const { return name_; }

 private:
  String name_;
};

class AgentConfig {
 public:
  // The instance names in order.
  Array<String> getInstanceNames() const;
  // The instance of that name, or null.
  InstanceConfig* getInstance(const String& name) const;
  // A new, empty instance; null when the name is taken or invalid.
  InstanceConfig* createInstance(const String& name);
  // Removes every instance.
  void clear() { instances_.clear(); }

 private:
  std::vector<std::unique_ptr<InstanceConfig>> instances_;
};

class ConfigParser {
 public:
  // Parses a whole stream into `config` (which should be empty). False when
  // the text is not a valid stream: `config` is then left empty and `error`,
  // when given, says which line is wrong and why. The error never quotes a
  // value (values may be secrets).
  static bool parseConfigFromStream(const String& text, AgentConfig& config,
                                    String* error = nullptr);
};

class ConfigWriter {
 public:
  // `spaced`: an empty line before each instance but the first, for people
  // reading the stream; false writes the lines packed.
  explicit ConfigWriter(bool spaced) : spaced_(spaced) {}
  // Replaces `text` with the stream of `config`. False (and `text` empty)
  // when a name, key or value cannot be carried.
  bool writeStream(const AgentConfig& config, String& text) const;

 private:
  bool spaced_;
};

}  // namespace JFO
