// The option block that profiles and installations carry: names of options
// and flag bits, edits from the command line, and the effective options of an
// installation worked out from its stored record and its profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_regis.h"

namespace qvadmin {

// Flag bits are named after what the library knows about them: 0x0800 is
// "log-local"; the others go by their hex value ("0x0080").
std::string FlagName(uint32_t bit);
std::string FlagNames(uint32_t flags);  // "0x0001 0x0080 log-local", "-" when none
nlohmann::json FlagNameList(uint32_t flags);
// "log-local" or a number (decimal or 0x...): the bits it names.
std::optional<uint32_t> ParseFlag(const std::string& text);

// The options that an installation's override_mask governs, by name:
// flag bits by their flag ("0x0001" ... "0x0400", "log-local" or "0x0800")
// and the values ("value_4", "value-4", ...).  Result: the mask bit.
std::optional<uint32_t> ParseOverride(const std::string& text);
// Names of the options a mask keeps; bits that govern nothing by hex value.
std::vector<std::string> OverrideNames(uint32_t mask);
std::string OverrideSummary(uint32_t mask);  // "value_4, log-local" or "-"

// Changes of an option block asked for on the command line (already parsed
// and checked, texts in Windows ANSI).
struct OptionEdits {
  std::optional<uint32_t> flags;
  uint32_t set_bits = 0;
  uint32_t clear_bits = 0;
  std::optional<uint16_t> value_4, value_86, value_88, value_174;
  std::optional<uint32_t> value_90;
  std::optional<std::string> path, text_94;

  bool any() const;
  // Applies the edits; texts have been checked to fit their fields.
  void Apply(OptionBlock& block) const;
};

// The override bits of the governed options that differ between two blocks:
// which of an installation's changed own values matter only when overridden.
uint32_t ChangedGovernedOptions(const OptionBlock& before, const OptionBlock& after);

// Named values of a record, in a fixed order, for people.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The option block for people and for JSON.
void DescribeOptions(const OptionBlock& block, Pairs& out);
nlohmann::json OptionsJson(const OptionBlock& block);

// What an update changed, "name old -> new; ...", from the values before and
// after (the same names in the same order); "nothing changed" when nothing did.
std::string Changes(const Pairs& before, const Pairs& after);

// The effective options of an installation, option by option, with where
// each value comes from.
struct OptionSource {
  std::string option;      // "flag 0x0001", "flag log-local (0x0800)", "value_4", "path", ...
  std::string effective;   // value shown to people
  std::string source;      // "override", "profile", "installation (fixed rule)", ...
  std::string own;         // the installation's stored value
  std::string profile;     // the profile's value, "" when there is no profile
  nlohmann::json effective_json, own_json, profile_json;
};

struct Explanation {
  bool profile_found = false;
  std::string note;  // why the stored options apply as they are, when they do
  OptionBlock effective{};
  std::vector<OptionSource> rows;
};

// `profile` is null when the record follows no profile (empty profile_name)
// or when the profile it names does not exist.
Explanation ExplainOptions(const InstallRecord& stored, const ProfileRecord* profile);

// The options on which two effective blocks differ (texts compared as texts).
std::vector<std::string> CompareOptions(const OptionBlock& expected, const OptionBlock& actual);

}  // namespace qvadmin
