/*
 * Names, parses, edits, compares and prints option blocks, and works out which options take effect
 * for an installation. Constant tables of governed flags, fixed flag sets and governed values
 * drive it, so that naming, change detection and the merge agree on what a mask bit keeps. Command
 * line text passes through the parsers into masks and bits, and edits are then applied to a block.
 * ExplainOptions joins a stored record with its profile into an effective block, plus rows that
 * tell where each value came from. No state is kept between calls.
 */
#include "options.h"

#include <cstring>

#include "text.h"

namespace qvadmin {
namespace {

using nlohmann::json;

// A governed flag bit and the override bit that keeps the installation's own.
struct GovernedFlag {
  uint32_t flag;
  uint32_t mask;
};
// Of the low 16 flag bits, 0x1000 and 0x2000 appear neither here nor in the two sets below, so the
// merge in ExplainOptions clears them whatever either side holds. A bit moved between this table
// and those sets changes both the merge and what ParseOverride accepts.
constexpr GovernedFlag kGovernedFlags[] = {
    {0x0001, QV_OVR_FLAG_0001}, {0x0002, QV_OVR_FLAG_0002}, {0x0004, QV_OVR_FLAG_0004},
    {0x0008, QV_OVR_FLAG_0008}, {0x0080, QV_OVR_FLAG_0080}, {0x0100, QV_OVR_FLAG_0100},
    {0x0200, QV_OVR_FLAG_0200}, {0x0400, QV_OVR_FLAG_0400}, {0x0800, QV_OVR_LOG_LOCAL},
};
constexpr uint32_t kOwnFlags = 0x0010 | 0x0020 | 0x0040 | 0x4000;  // always the installation's
constexpr uint32_t kProfileFlags = 0x8000;                           // always the profile's

enum class Value { k4, k86, k88, k90, k174 };
struct ValueOption {
  const char* name;
  uint32_t mask;
  Value which;
};
// The order here is the order in which names, rows and differences are listed. Names must stay
// lower case with underscores, because ParseOverride compares them with the output of Normalize.
constexpr ValueOption kValues[] = {
    {"value_4", QV_OVR_VALUE_4, Value::k4},     {"value_86", QV_OVR_VALUE_86, Value::k86},
    {"value_88", QV_OVR_VALUE_88, Value::k88},  {"value_90", QV_OVR_VALUE_90, Value::k90},
    {"value_174", QV_OVR_VALUE_174, Value::k174},
};

uint32_t GetValue(const OptionBlock& b, Value v) {
  switch (v) {
    case Value::k4: return b.value_4;
    case Value::k86: return b.value_86;
    case Value::k88: return b.value_88;
    case Value::k90: return b.value_90;
    case Value::k174: return b.value_174;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return 0;
}

// Narrows to 16 bits for every field but value_90. Values that GetValue read from the same field
// of another block come through unchanged.
void SetValue(OptionBlock& b, Value v, uint32_t x) {
  switch (v) {
    case Value::k4: b.value_4 = static_cast<uint16_t>(x); break;
    case Value::k86: b.value_86 = static_cast<uint16_t>(x); break;
    case Value::k88: b.value_88 = static_cast<uint16_t>(x); break;
    case Value::k90: b.value_90 = x; break;
    case Value::k174: b.value_174 = static_cast<uint16_t>(x); break;
  }
}

// A text field as the merge takes it: up to its NUL, and at most size - 1
// characters when the field holds no NUL.
std::string_view TextOf(const char* field, size_t size) {
  // A view as long as the field means that no NUL was found. An 80-byte field filled to the end
  // gives 79 characters, which leaves room for the NUL that CopyText adds.
  std::string_view text = FieldView(field, size);
  return text.size() >= size ? text.substr(0, size - 1) : text;
}

// Copies a text field as text, NUL-padded.
void CopyText(char* to, const char* from, size_t size) {
  std::string_view text = TextOf(from, size);
  // Clearing first supplies the terminating NUL and wipes leftover bytes. TextOf returns at most
  // size - 1 characters, so the last byte stays zero.
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), text.size());
}

// Folds ASCII letters only and treats '-' as '_', so "Log-Local" and "log_local" compare equal.
// The parsers use the result for names and hand the raw text to ParseNumber.
std::string Normalize(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string FlagRowName(uint32_t bit) {
  if (bit == QV_FLAG_LOG_LOCAL) return "flag log-local (0x0800)";
  return "flag " + Hex(bit, 4);
}

std::string SetClear(uint32_t flags, uint32_t bit) { return (flags & bit) ? "set" : "clear"; }

// A text option in a table cell: empty text shown as "".
std::string TextCell(std::string_view ansi) { return ansi.empty() ? "\"\"" : Display(ansi); }

}  // namespace

// Expects a single bit. Bits above 0xFFFF are asked for with eight digits, the others with four,
// so bit 0x80 reads 0x0080.
std::string FlagName(uint32_t bit) {
  if (bit == QV_FLAG_LOG_LOCAL) return "log-local";
  return Hex(bit, bit > 0xFFFF ? 8 : 4);
}

// Walks from the lowest bit up, so 0x0881 gives "0x0001 0x0080 log-local".
std::string FlagNames(uint32_t flags) {
  std::string out;
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = 1u << i;
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ' ';
    out += FlagName(bit);
  }
  return out.empty() ? "-" : out;
}

json FlagNameList(uint32_t flags) {
  json list = json::array();
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = 1u << i;
    if (flags & bit) list.push_back(FlagName(bit));
  }
  return list;
}

// A number may name several bits at once: "0x0081" yields both 0x0080 and 0x0001. Zero is refused
// because it names no bit.
std::optional<uint32_t> ParseFlag(const std::string& text) {
  std::string name = Normalize(text);
  if (name == "log_local") return QV_FLAG_LOG_LOCAL;
  auto n = ParseNumber(text, 0xFFFFFFFFu);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Tries names first, then reads the text as a flag number, never as a mask value. Both "log-local"
// and "0x0800" end at QV_OVR_LOG_LOCAL.
std::optional<uint32_t> ParseOverride(const std::string& text) {
  std::string name = Normalize(text);
  for (const auto& v : kValues) {
    if (name == v.name) return v.mask;
  }
  if (name == "text_94") return QV_OVR_TEXT_94;
  if (name == "log_local") return QV_OVR_LOG_LOCAL;
  auto n = ParseNumber(text, 0xFFFF);
  if (!n) return std::nullopt;
  // The number must equal one governed flag exactly. "0x0003" matches no row even though both of
  // its bits are governed, and "0x0010" fails because that bit always belongs to the installation.
  for (const auto& g : kGovernedFlags) {
    if (g.flag == *n) return g.mask;
  }
  return std::nullopt;
}

std::vector<std::string> OverrideNames(uint32_t mask) {
  std::vector<std::string> names;
  // Collects every mask bit that has a name, whether or not it is set in the argument, so that the
  // last loop can pick out set bits that no option claims.
  uint32_t known = 0;
  for (const auto& g : kGovernedFlags) {
    known |= g.mask;
    if (mask & g.mask) names.push_back(FlagName(g.flag));
  }
  for (const auto& v : kValues) {
    known |= v.mask;
    if (mask & v.mask) names.push_back(v.name);
  }
  known |= QV_OVR_TEXT_94;
  if (mask & QV_OVR_TEXT_94) names.push_back("text_94");
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = 1u << i;
    if ((mask & bit) && !(known & bit)) names.push_back("mask " + Hex(bit, 5) + " (governs nothing)");
  }
  return names;
}

std::string OverrideSummary(uint32_t mask) {
  std::string out;
  for (const auto& name : OverrideNames(mask)) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "-" : out;
}

// Optional members count by presence, not by value: flags given as 0 is an edit, while set_bits of
// 0 is none.
bool OptionEdits::any() const {
  return flags || set_bits || clear_bits || value_4 || value_86 || value_88 || value_174 ||
         value_90 || path || text_94;
}

// The order matters: a whole new flags value goes in first, then bits are set, then cleared. With
// flags 0x0001, set_bits 0x0006 and clear_bits 0x0002 the result is 0x0005, so clearing wins over
// setting.
void OptionEdits::Apply(OptionBlock& block) const {
  if (flags) block.flags = *flags;
  block.flags |= set_bits;
  block.flags &= ~clear_bits;
  if (value_4) block.value_4 = *value_4;
  if (value_86) block.value_86 = *value_86;
  if (value_88) block.value_88 = *value_88;
  if (value_90) block.value_90 = *value_90;
  if (value_174) block.value_174 = *value_174;
  if (path) Store(block.path, *path);
  if (text_94) Store(block.text_94, *text_94);
}

// Differences in options without a mask bit are left out. Going from flags 0x0001 to 0x0013
// differs in 0x0002 and 0x0010, but only 0x0002 adds a mask bit; a changed path adds none either.
uint32_t ChangedGovernedOptions(const OptionBlock& before, const OptionBlock& after) {
  uint32_t changed = 0;
  for (const auto& g : kGovernedFlags) {
    if ((before.flags ^ after.flags) & g.flag) changed |= g.mask;
  }
  for (const auto& v : kValues) {
    if (GetValue(before, v.which) != GetValue(after, v.which)) changed |= v.mask;
  }
  if (Field(before.text_94) != Field(after.text_94)) changed |= QV_OVR_TEXT_94;
  return changed;
}

// Appends rows with fixed names in a fixed order, which Changes depends on because it pairs two
// lists by position.
void DescribeOptions(const OptionBlock& b, Pairs& out) {
  out.emplace_back("flags", Hex(b.flags, 8) + "  " + FlagNames(b.flags));
  out.emplace_back("value_4", std::to_string(b.value_4));
  out.emplace_back("path", DisplayField(b.path));
  out.emplace_back("value_86", std::to_string(b.value_86));
  out.emplace_back("value_88", std::to_string(b.value_88));
  out.emplace_back("value_90", std::to_string(b.value_90));
  out.emplace_back("text_94", DisplayField(b.text_94));
  out.emplace_back("value_174", std::to_string(b.value_174));
}

json OptionsJson(const OptionBlock& b) {
  return json{{"flags", Num(b.flags)},
              {"flag_names", FlagNameList(b.flags)},
              {"value_4", Num(b.value_4)},
              {"path", AnsiToUtf8(Field(b.path))},
              {"value_86", Num(b.value_86)},
              {"value_88", Num(b.value_88)},
              {"value_90", Num(b.value_90)},
              {"text_94", AnsiToUtf8(Field(b.text_94))},
              {"value_174", Num(b.value_174)}};
}

// Works in two modes. Without a profile the stored block is copied whole and the mask is ignored;
// with one, every option is chosen by the mask or by a fixed rule. Both modes push rows in the
// same order: 16 flag bits, the high flag bits as one row, the values, path, text_94.
Explanation ExplainOptions(const InstallRecord& stored, const ProfileRecord* profile_record) {
  Explanation ex;
  const OptionBlock& own = stored.options;
  const std::string profile_name = DisplayField(stored.profile_name);
  ex.profile_found = profile_record != nullptr;

  if (!profile_record) {
    // No merge: the stored options are the effective ones, bit for bit.
    ex.effective = own;
    // The caller passes null for two different situations; only an empty profile_name tells them
    // apart.
    const std::string source = Field(stored.profile_name).empty()
                                   ? "installation (follows no profile)"
                                   : "installation (profile missing)";
    ex.note = Field(stored.profile_name).empty()
                  ? "follows no profile: its own options apply as stored"
                  : "profile \"" + profile_name + "\" does not exist: its own options apply as stored";
    for (int i = 0; i < 16; ++i) {
      uint32_t bit = 1u << i;
      // The last field, the profile's JSON value, is null here, which keeps "no profile" distinct
      // from a profile whose bit is clear.
      ex.rows.push_back({FlagRowName(bit), SetClear(own.flags, bit), source, SetClear(own.flags, bit),
                         "", (own.flags & bit) != 0, (own.flags & bit) != 0, nullptr});
    }
    // The high half is shifted down, so flags 0x00120001 shows 0x0012 in this row. The stored bits
    // remain in the effective block, unlike in the merge below.
    ex.rows.push_back({"flag bits 16-31", Hex(own.flags >> 16, 4), source, Hex(own.flags >> 16, 4), "",
                       own.flags >> 16, own.flags >> 16, nullptr});
    for (const auto& v : kValues) {
      uint32_t x = GetValue(own, v.which);
      ex.rows.push_back({v.name, std::to_string(x), source, std::to_string(x), "", x, x, nullptr});
    }
    for (auto [name, field] : {std::pair{"path", own.path}, std::pair{"text_94", own.text_94}}) {
      std::string text = TextCell(FieldView(field, 80));
      json j = AnsiToUtf8(FieldView(field, 80));
      ex.rows.push_back({name, text, source, text, "", j, j, nullptr});
    }
    return ex;
  }

  const OptionBlock& prof = profile_record->options;
  const uint32_t mask = stored.override_mask;
  OptionBlock& eff = ex.effective;
  // The merge only adds flag bits to eff, so it has to start from zero. Flag bits 16-31 are never
  // touched afterwards and stay clear.
  std::memset(&eff, 0, sizeof eff);

  // Flag bits, one by one.
  for (int i = 0; i < 16; ++i) {
    const uint32_t bit = 1u << i;
    // The effective value and the source are placeholders until the bit has been decided further
    // down.
    OptionSource row{FlagRowName(bit), "", "", SetClear(own.flags, bit), SetClear(prof.flags, bit),
                     false, (own.flags & bit) != 0, (prof.flags & bit) != 0};
    // At most one of the two becomes true. When both stay false, as for 0x1000, the bit remains
    // clear.
    bool from_own = false, from_profile = false;
    const GovernedFlag* governed = nullptr;
    for (const auto& g : kGovernedFlags) {
      if (g.flag == bit) governed = &g;
    }
    if (governed) {
      from_own = (mask & governed->mask) != 0;
      from_profile = !from_own;
      row.source = from_own ? "override" : "profile";
    } else if (kOwnFlags & bit) {
      from_own = true;
      row.source = "installation (fixed rule)";
    } else if (kProfileFlags & bit) {
      from_profile = true;
      row.source = "profile (fixed rule)";
    } else {
      row.source = "cleared (fixed rule)";
    }
    // With own flags 0x0011, profile flags 0x8002 and a mask that keeps only 0x0001, the result is
    // 0x8013: 0x0001 by override, 0x0010 by the installation's fixed rule, 0x0002 and 0x8000 from
    // the profile.
    if ((from_own && (own.flags & bit)) || (from_profile && (prof.flags & bit))) eff.flags |= bit;
    row.effective = SetClear(eff.flags, bit);
    row.effective_json = (eff.flags & bit) != 0;
    ex.rows.push_back(std::move(row));
  }
  ex.rows.push_back({"flag bits 16-31", Hex(0, 4), "cleared (fixed rule)", Hex(own.flags >> 16, 4),
                     Hex(prof.flags >> 16, 4), 0, own.flags >> 16, prof.flags >> 16});

  // Values.
  for (const auto& v : kValues) {
    const bool from_own = (mask & v.mask) != 0;
    // One mask bit picks the whole value from one side; the two sides are never combined.
    const uint32_t x = GetValue(from_own ? own : prof, v.which);
    SetValue(eff, v.which, x);
    ex.rows.push_back({v.name, std::to_string(x), from_own ? "override" : "profile",
                       std::to_string(GetValue(own, v.which)), std::to_string(GetValue(prof, v.which)), x,
                       GetValue(own, v.which), GetValue(prof, v.which)});
  }

  // path: the installation's own when its own log-local bit is set, else the
  // profile's, with the subdirectory appended when use_subdir asks for it.
  std::string path_source;
  // Tests the installation's stored flags, not eff.flags. The override mask therefore has no say:
  // the installation's path can apply while the effective log-local bit comes from the profile.
  if (own.flags & QV_FLAG_LOG_LOCAL) {
    CopyText(eff.path, own.path, sizeof eff.path);
    path_source = "installation (its own log-local bit is set)";
  } else if (stored.use_subdir != 0) {
    // A profile path of C:\LOG and a subdirectory of PC1 give C:\LOG\PC1. Both parts go through
    // TextOf, so a field without a NUL cannot run on into its neighbour.
    std::string composed = std::string(TextOf(prof.path, sizeof prof.path)) + "\\" +
                           std::string(TextOf(stored.subdir_name, sizeof stored.subdir_name));
    // Cuts the joined text to what fits beside a NUL, so a long profile path may lose part or all
    // of the subdirectory.
    if (composed.size() > sizeof eff.path - 1) composed.resize(sizeof eff.path - 1);
    Store(eff.path, composed);
    path_source = "profile path + \\" + DisplayField(stored.subdir_name) + " (use_subdir)";
  } else {
    CopyText(eff.path, prof.path, sizeof eff.path);
    path_source = "profile";
  }
  ex.rows.push_back({"path", TextCell(Field(eff.path)), path_source, TextCell(Field(own.path)),
                     TextCell(Field(prof.path)), AnsiToUtf8(Field(eff.path)), AnsiToUtf8(Field(own.path)),
                     AnsiToUtf8(Field(prof.path))});

  const bool text_own = (mask & QV_OVR_TEXT_94) != 0;
  CopyText(eff.text_94, text_own ? own.text_94 : prof.text_94, sizeof eff.text_94);
  ex.rows.push_back({"text_94", TextCell(Field(eff.text_94)), text_own ? "override" : "profile",
                     TextCell(Field(own.text_94)), TextCell(Field(prof.text_94)), AnsiToUtf8(Field(eff.text_94)),
                     AnsiToUtf8(Field(own.text_94)), AnsiToUtf8(Field(prof.text_94))});
  return ex;
}

// Compares all 32 flag bits, governed or not, and returns option names in a fixed order. Texts are
// compared through Field, so bytes after the NUL do not count; an empty list means no difference
// was found.
std::vector<std::string> CompareOptions(const OptionBlock& expected, const OptionBlock& actual) {
  std::vector<std::string> differences;
  uint32_t flag_diff = expected.flags ^ actual.flags;
  for (int i = 0; i < 32; ++i) {
    uint32_t bit = 1u << i;
    if (flag_diff & bit) differences.push_back("flag " + FlagName(bit));
  }
  for (const auto& v : kValues) {
    if (GetValue(expected, v.which) != GetValue(actual, v.which)) differences.push_back(v.name);
  }
  if (Field(expected.path) != Field(actual.path)) differences.push_back("path");
  if (Field(expected.text_94) != Field(actual.text_94)) differences.push_back("text_94");
  return differences;
}

// Pairs the lists by index and takes the name from the first, so both must be built by the same
// code. Extra rows in the longer list are ignored.
std::string Changes(const Pairs& before, const Pairs& after) {
  std::string out;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i].second == after[i].second) continue;
    if (!out.empty()) out += "; ";
    // An empty side is shown as a pair of quotes, so a cleared text reads as name old -> "".
    out += before[i].first + " " + (before[i].second.empty() ? "\"\"" : before[i].second) + " -> " +
           (after[i].second.empty() ? "\"\"" : after[i].second);
  }
  return out.empty() ? "nothing changed" : out;
}

}  // namespace qvadmin
