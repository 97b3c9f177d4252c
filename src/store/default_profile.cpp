// The Default profile that every new database receives.
#include <cstring>

#include "frame/frame.h"
#include "store/store.h"

namespace qv {
namespace {

constexpr char kDefaultDescription[] = "The default profile";
constexpr uint16_t kDefaultValue4 = 5;
constexpr uint16_t kDefaultValue86 = 50;

}  // namespace

void MakeDefaultProfile(const char* directory, ProfileRecord* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof *record);
  CopyText(record->name, QV_DEFAULT_PROFILE, sizeof record->name - 1);
  CopyText(record->description, kDefaultDescription, sizeof record->description - 1);
  const uint32_t now = P().Now();
  record->created = now;
  record->modified = now;
  record->options.flags = QV_DEFAULT_FLAGS;
  record->options.value_4 = kDefaultValue4;
  // A directory of 80 characters or more would leave the path without its
  // NUL: it is cut to what the field holds.
  CopyText(record->options.path, directory, sizeof record->options.path - 1);
  record->options.value_86 = kDefaultValue86;
}

}  // namespace qv
