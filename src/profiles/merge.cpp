// The effective options of an installation: option by option from its own
// block or from its profile's, as its override mask says.
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "profiles/profiles.h"

namespace qv {
namespace {

// Flag bits that follow the mask: each mask bit and the flag bit it governs.
struct MaskedFlag {
  uint32_t mask_bit;
  uint32_t flag_bit;
};
constexpr MaskedFlag kMaskedFlags[] = {
    {QV_OVR_FLAG_0001, QV_FLAG_0001}, {QV_OVR_FLAG_0002, QV_FLAG_0002},
    {QV_OVR_FLAG_0004, QV_FLAG_0004}, {QV_OVR_FLAG_0008, QV_FLAG_0008},
    {QV_OVR_FLAG_0080, QV_FLAG_0080}, {QV_OVR_FLAG_0100, QV_FLAG_0100},
    {QV_OVR_FLAG_0200, QV_FLAG_0200}, {QV_OVR_FLAG_0400, QV_FLAG_0400},
    {QV_OVR_LOG_LOCAL, QV_FLAG_LOG_LOCAL},
};
// Always the installation's own.
constexpr uint32_t kOwnFlags = QV_FLAG_0010 | QV_FLAG_0020 | QV_FLAG_0040 | QV_FLAG_4000;
// Always the profile's.
constexpr uint32_t kProfileFlags = QV_FLAG_8000;

constexpr size_t kPathWidth = sizeof(OptionBlock::path);

// A text field as a string bounded by its field, cut to width - 1 characters.
std::string FieldText(const char* field, size_t width) {
  const size_t n = FieldLength(field, width);
  return std::string(field, n < width ? n : width - 1);
}

void PutText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  CopyText(field, text.c_str(), width - 1);
}

}  // namespace

void MergeProfileOptions(FileHandle fd, const Snapshot& snap, InstallRecord* record) {
  if (record == nullptr || record->profile_name[0] == '\0') return;
  const OptionBlock own = record->options;

  OptionBlock effective{};
  effective.flags = own.flags & kOwnFlags;

  const std::string profile_name = FieldText(record->profile_name, sizeof record->profile_name);
  ProfileRecord found;
  if (FindProfile(fd, snap.layout, profile_name.c_str(), &found, snap.first_slot) < 0) {
    return;  // none, or reported
  }
  const OptionBlock profile = found.options;
  const uint32_t mask = record->override_mask;
  const auto pick = [mask](uint32_t bit, auto own_value, auto profile_value) {  // by value: the fields are packed
    return (mask & bit) ? own_value : profile_value;
  };

  for (const MaskedFlag& f : kMaskedFlags) {
    effective.flags |= pick(f.mask_bit, own.flags, profile.flags) & f.flag_bit;
  }
  effective.flags |= profile.flags & kProfileFlags;
  effective.value_4 = pick(QV_OVR_VALUE_4, own.value_4, profile.value_4);
  effective.value_86 = pick(QV_OVR_VALUE_86, own.value_86, profile.value_86);
  effective.value_88 = pick(QV_OVR_VALUE_88, own.value_88, profile.value_88);
  effective.value_90 = pick(QV_OVR_VALUE_90, own.value_90, profile.value_90);
  effective.value_174 = pick(QV_OVR_VALUE_174, own.value_174, profile.value_174);
  const OptionBlock& text_source = (mask & QV_OVR_TEXT_94) ? own : profile;
  PutText(effective.text_94, sizeof effective.text_94,
          FieldText(text_source.text_94, sizeof text_source.text_94));

  // The path: the installation's own when its own log-is-local bit is set;
  // else the profile's, with the subdirectory when the record asks for it.
  // A composition longer than the field is cut to its 79 characters.
  std::string path;
  if (own.flags & QV_FLAG_LOG_LOCAL) {
    path = FieldText(own.path, kPathWidth);
  } else {
    path = FieldText(profile.path, kPathWidth);
    if (record->use_subdir != 0) {
      path += '\\';
      path += FieldText(record->subdir_name, sizeof record->subdir_name);
    }
  }
  PutText(effective.path, kPathWidth, path);

  record->options = effective;
}

}  // namespace qv
