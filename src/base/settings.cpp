/*
 * Turns a YAML file into a SettingsFile and judges its values against a table of declared
 * settings. load() reads the text and parse() leaves either a mapping in root_ or, through
 * refuse(), an empty one with a single recorded problem, so later readers can walk root_ in both
 * cases. problems() and the header's take() both end in valueFits(), which makes a reported value
 * and a skipped one the same. The table must be handed over before findSetting(), take() or
 * problems() runs; parsing alone does not need it.
 */
#include "base/settings.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {
// Handed over once at start, before any thread but the first runs.
const std::vector<SettingDeclaration>* handedOverDeclarations = nullptr;
}  // namespace

// Keeps the address, not a copy, so a temporary passed here would leave the pointer dangling.
void useSettingDeclarations(const std::vector<SettingDeclaration>& table) { handedOverDeclarations = &table; }

const std::vector<SettingDeclaration>& settingDeclarations() {
  // Going on with an empty table instead would make each key of a file look unknown.
  if (!handedOverDeclarations) {
    std::fputs("settings judged before their table was handed over (useSettingDeclarations)\n", stderr);
    std::abort();
  }
  return *handedOverDeclarations;
}

const SettingDeclaration* findSetting(std::string_view key) {
  // A linear search by content; were a key declared twice, the first row would win. The pointer
  // returned leads into the table handed over.
  for (const SettingDeclaration& declared : settingDeclarations())
    if (key == declared.key) return &declared;
  return nullptr;
}

namespace {

// The longest time limit a setting may give: about 115 days.
constexpr double kMaxSeconds = 1e7;

// What the kind allows, in words.
std::string allowedText(const SettingDeclaration& declared) {
  switch (declared.kind) {
    case SettingKind::Port: return "a port number from 1 to 65535";
    // The bound is written out by hand and has to change together with kMaxSeconds.
    case SettingKind::Seconds: return "a number of seconds above 0, at most 10000000";
    case SettingKind::Count:
      // A max of 0 means no upper bound, so a row with 1024 reads "from 1 to 1024" and one without
      // just "from 1".
      return declared.max ? "a whole number from 1 to " + std::to_string(declared.max) : "a whole number from 1";
    case SettingKind::Flag: return "true or false";
    case SettingKind::Text: return "a single value, not a list or a mapping";
    case SettingKind::Choice: {
      std::string list;
      for (const std::string& choice : declared.choices) list += (list.empty() ? "\"" : ", \"") + choice + "\"";
      return "one of " + list;
    }
    case SettingKind::Address: return "\"address:port\" such as \"127.0.0.1:9145\" (\":9145\" for every address)";
    case SettingKind::Names: return "a list of names, such as [shop.example.com]";
    case SettingKind::Networks: return "a list of IP addresses or CIDR ranges, such as [10.0.0.0/8, \"2001:db8::1\"]";
    case SettingKind::Listen:
      return "a port number from 1 to 65535, or \"address:port\" such as \"127.0.0.1:8080\" or \"[::1]:8080\"";
  }
  return {};
}

// List kinds are judged first, because everything after them needs a scalar. A null value fits no
// kind, so callers sort it out beforehand. An empty list fits both Names and Networks.
bool valueFits(const SettingDeclaration& declared, const YAML::Node& value) {
  if (declared.kind == SettingKind::Networks) {
    if (!value.IsSequence()) return false;
    // Without an isAddress function no entry can be judged, and each one is refused.
    for (const YAML::Node& range : value)
      if (!range.IsScalar() || !declared.isAddress || !declared.isAddress(range.Scalar())) return false;
    return true;
  }
  if (declared.kind == SettingKind::Names) {
    if (!value.IsSequence()) return false;
    for (const YAML::Node& name : value)
      if (!name.IsScalar()) return false;
    return true;
  }
  if (!value.IsScalar()) return false;
  const std::string& text = value.Scalar();
  try {
    switch (declared.kind) {
      // parseDecimal takes the whole text or nothing: "80" and "+80" fit, while "0", "65536" and
      // "80a" do not.
      case SettingKind::Port: return parseDecimal<long long>(text, 1, 65535).has_value();
      case SettingKind::Seconds: {
        // as<double>() throws for text that is no number, which the catch below turns into a
        // refusal. YAML also knows .inf and .nan, hence the isfinite test.
        double seconds = value.as<double>();
        return std::isfinite(seconds) && seconds > 0 && seconds <= kMaxSeconds;
      }
      case SettingKind::Count:
        return parseDecimal<long long>(text, 1, declared.max ? declared.max : LLONG_MAX).has_value();
      // The converted value is dropped; what counts is whether the conversion throws. yaml-cpp
      // reads yes/no and on/off as well.
      case SettingKind::Flag: (void)value.as<bool>(); return true;
      case SettingKind::Text: return true;
      case SettingKind::Choice:
        return std::find(declared.choices.begin(), declared.choices.end(), text) != declared.choices.end();
      // Empty text means no address and is accepted before isAddress is asked.
      case SettingKind::Address: return text.empty() || (declared.isAddress && declared.isAddress(text));
      case SettingKind::Listen:
        // A bare port is tried first, so "8080" fits even where isAddress would refuse it.
        return parseDecimal<long long>(text, 1, 65535).has_value() || (declared.isAddress && declared.isAddress(text));
      case SettingKind::Names:
      case SettingKind::Networks: return false;  // a list, judged above
    }
  } catch (const YAML::Exception&) {}
  // Reached after a conversion above has thrown.
  return false;
}

std::string valueText(const YAML::Node& value) {
  if (value.IsSequence()) return "a list";
  if (value.IsMap()) return "a mapping";
  return "\"" + value.Scalar() + "\"";
}

// A file that cannot be read still yields a SettingsFile with its name and parsed() true, so
// problems() finds nothing in it; missingIsError decides only about the log line.
SettingsFile load(const std::string& filename, bool missingIsError) {
  std::string text;
  if (readFile(filename, text)) {
    SettingsFile file = SettingsFile::parse(text, filename);
    if (!file.parsed()) logUnmarshalError(filename);
    return file;
  }
  if (missingIsError) logLine("read error " + filename);
  return SettingsFile::parse("", filename);
}

}  // namespace

SettingsFile SettingsFile::read(const std::string& filename) { return load(filename, true); }

SettingsFile SettingsFile::readIfPresent(const std::string& filename) { return load(filename, false); }

SettingsFile SettingsFile::parse(const std::string& text, const std::string& filename) {
  SettingsFile file;
  file.filename_ = filename;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file sets nothing.
    if (!root.IsDefined() || root.IsNull()) return file;
    if (!root.IsMap()) {
      int line = root.Mark().line >= 0 ? root.Mark().line + 1 : 1;
      file.refuse(line, "not a mapping of settings: each line is \"key: value\"");
      return file;
    }
    file.root_ = root;
  } catch (const YAML::Exception& e) {
    int line = e.mark.line >= 0 ? e.mark.line + 1 : 1;
    std::string column = e.mark.column >= 0 ? " at column " + std::to_string(e.mark.column + 1) : "";
    file.refuse(line, "YAML syntax error" + column + ": " + e.msg +
                          " (a value holding \": \", \"[\", \"{\" or \"#\" goes in quotes)");
  }
  return file;
}

// Swapping in an empty mapping makes get() and take() find no key, so fields keep their defaults.
// stopsStart stays false in the recorded problem.
void SettingsFile::refuse(int line, std::string why) {
  parsed_ = false;
  root_ = YAML::Node(YAML::NodeType::Map);
  syntaxProblem_ = {"", line, std::move(why)};
}

// Call it after all readers have run: asked_ is filled by get() and take(), and a key whose reader
// has not come yet would be listed too.
std::vector<std::string> SettingsFile::unknownKeys() const {
  std::vector<std::string> unknown;
  for (const auto& entry : root_) {
    std::string key = entry.first.Scalar();
    if (!asked_.count(key)) unknown.push_back(key);
  }
  return unknown;
}

// Works from the table and not from asked_, so it can run before any layer has taken its settings.
std::vector<SettingProblem> SettingsFile::problems() const {
  if (!parsed_) return {syntaxProblem_};
  std::vector<std::string> known;
  for (const SettingDeclaration& declared : settingDeclarations()) known.push_back(declared.key);
  std::vector<SettingProblem> found;
  for (const auto& entry : root_) {
    std::string key = entry.first.Scalar();
    // 0 stands for an unknown line, and settingProblemLine() then leaves the number out.
    int line = entry.first.Mark().line >= 0 ? entry.first.Mark().line + 1 : 0;
    const SettingDeclaration* declared = findSetting(key);
    if (!declared) {
      // With worker_threads declared, "worker_thread" is one step away and gets it as the
      // suggestion.
      std::string meant = nearestName(key, known);
      found.push_back({key, line,
                       "unknown setting \"" + key + "\"" + (meant.empty() ? "" : " (did you mean " + meant + "?)")});
      continue;
    }
    // A key without a value counts as unset, as in take(), and is no problem.
    if (entry.second.IsNull() || valueFits(*declared, entry.second)) continue;
    // The row's protects flag becomes stopsStart; an unknown key above leaves it false.
    found.push_back({key, line,
                     "bad value for setting " + key + ": " + valueText(entry.second) +
                         " is not allowed; allowed: " + allowedText(*declared),
                     declared->protects});
  }
  return found;
}

// Gives the take() template in the header a way to valueFits(), which is local to this file.
bool SettingsFile::allows(const SettingDeclaration& declared, const YAML::Node& value) {
  return valueFits(declared, value);
}

// Defined here so that the header's template needs no logging header.
void SettingsFile::logBadValue(const char* key) { logLine(std::string("bad value for setting ") + key); }

std::string settingProblemLine(const SettingsFile& file, const SettingProblem& problem) {
  return problem.message + " (" + file.filename() + (problem.line ? ":" + std::to_string(problem.line) : "") + ")";
}

void logUnmarshalError(const std::string& filename) { logLine("unmarshal error " + filename); }

void takeSeconds(const SettingsFile& file, const char* key, std::chrono::milliseconds& field) {
  double seconds = 0;
  if (!file.take(key, seconds)) return;
  // 1.5 becomes 1500 ms. 0.0004 rounds to 0 and is lifted to 1, so a positive limit never turns
  // into zero.
  field = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

}  // namespace ostrivo
