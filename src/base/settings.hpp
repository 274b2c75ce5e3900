// conf.yaml of the working directory, read and parsed once at start; each
// layer takes its own keys from the one parsed file. This is the mechanism
// alone: the keys are declared by the layers that read them, and the
// application assembles their rows into the one table (app/settings_table).
#pragma once
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo {

// What a setting's value may be; each kind knows what it allows.
enum class SettingKind {
  Port,     // a port number, 1 to 65535
  Seconds,  // a number of seconds above 0
  Count,    // a whole number from 1 (up to max when max is not 0)
  Flag,     // true or false
  Text,     // any single value (not a list or a mapping)
  Choice,   // one of choices
  Address,  // "address:port", or empty for none
  Names,    // a list of names
  Listen,   // a port, "address:port" or "[IPv6 address]:port" (isAddress judges the address forms)
  Networks, // a list of IP addresses or CIDR ranges (isAddress judges each)
};

// One setting of conf.yaml: its key, its kind and what it allows. Every key
// the server reads is declared once, as a row of the layer that reads it;
// the server and --check both judge values by the table of all rows.
struct SettingDeclaration {
  const char* key;
  SettingKind kind;
  std::vector<std::string> choices = {};
  long long max = 0;
  // A setting that protects: a value that cannot be read stops the start
  // instead of falling back to a default that protects less.
  bool protects = false;
  // Kind Address: whether a text is an address. The layer that listens
  // knows the form; this one does not.
  bool (*isAddress)(const std::string& text) = nullptr;
};

// Hands over the table of every key of conf.yaml (and of secrets.yaml), in
// the README's order, once at start before any file is judged; the table
// must outlive every use.
void useSettingDeclarations(const std::vector<SettingDeclaration>& table);
// The table handed over; judging before it was handed over is a fault of
// the program and stops it.
const std::vector<SettingDeclaration>& settingDeclarations();
// The declaration of key, or null.
const SettingDeclaration* findSetting(std::string_view key);

// A key no setting reads, or a value its declaration does not allow.
struct SettingProblem {
  std::string key;
  int line = 0;         // 1-based line of the key in the file; 0 when unknown
  std::string message;  // what is wrong and what is allowed, or which key was meant
  bool stopsStart = false;
};

class SettingsFile {
 public:
  // Logs "read error <filename>" when the file cannot be read and
  // "unmarshal error <filename>" when it is not a YAML mapping; either way
  // the settings are empty and every field keeps its default.
  static SettingsFile read(const std::string& filename);
  // The same, but a file that cannot be read is no error: empty settings.
  static SettingsFile readIfPresent(const std::string& filename);
  // Settings given as text (the checker's, and tests'); logs nothing.
  static SettingsFile parse(const std::string& text, const std::string& filename = "conf.yaml");

  const std::string& filename() const { return filename_; }
  // The parsed mapping (empty when the file was missing or broken).
  const YAML::Node& document() const { return root_; }
  // False when the file held text that is not a YAML mapping.
  bool parsed() const { return parsed_; }
  // Why the text is not a YAML mapping, with the line and column where the
  // reading stopped (key empty); line 0 when the file was parsed.
  const SettingProblem& syntaxProblem() const { return syntaxProblem_; }
  // The keys of the file that no reader has asked for so far, in file
  // order: a misspelt setting shows up here instead of being ignored.
  std::vector<std::string> unknownKeys() const;
  // The file's keys judged by settingDeclarations(), in file order: keys no
  // setting declares (with the nearest declared key) and values their
  // declaration does not allow. A file that is not a YAML mapping has one
  // problem: its syntaxProblem().
  std::vector<SettingProblem> problems() const;
  // The key's value in field when the key is there (even without a value);
  // throws YAML::Exception for a value of the wrong type, leaving field.
  template <class T>
  void get(const char* key, T& field) const {
    asked_.insert(key);
    if (root_[key]) field = root_[key].as<T>();
  }
  // The key's value in field when it has one; a value its declaration does
  // not allow leaves field (problems() names it), and an undeclared key's
  // value of the wrong type is logged as "bad value for setting <key>" and
  // leaves field. True when field was set.
  template <class T>
  bool take(const char* key, T& field) const {
    asked_.insert(key);
    try {
      if (!root_[key] || root_[key].IsNull()) return false;
      if (const SettingDeclaration* declared = findSetting(key); declared && !allows(*declared, root_[key]))
        return false;
      field = root_[key].as<T>();
      return true;
    } catch (const YAML::Exception&) {
      logBadValue(key);
      return false;
    }
  }

 private:
  static bool allows(const SettingDeclaration& declared, const YAML::Node& value);
  static void logBadValue(const char* key);
  // The text is no mapping: every setting keeps its default.
  void refuse(int line, std::string why);
  std::string filename_;
  YAML::Node root_{YAML::NodeType::Map};
  bool parsed_ = true;
  SettingProblem syntaxProblem_;
  // Settings are read once at start, on one thread.
  mutable std::set<std::string> asked_;
};

// The problem as a log line: its message and where it is, as in
// "... (conf.yaml:3)".
std::string settingProblemLine(const SettingsFile& file, const SettingProblem& problem);

// Logs "unmarshal error <filename>": the file is not YAML, or a setting that
// stops the reading of others has a value of the wrong type.
void logUnmarshalError(const std::string& filename);

// A positive number of seconds (fractions allowed) in field, rounded to
// milliseconds (at least 1); a value the key's declaration does not allow
// leaves field.
void takeSeconds(const SettingsFile& file, const char* key, std::chrono::milliseconds& field);

}  // namespace ostrivo
