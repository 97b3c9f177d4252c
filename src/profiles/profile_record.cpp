// Profile names as the records hold them.
#include "frame/frame.h"
#include "profiles/profiles.h"

namespace qv {
bool UsableProfileName(const char* name, size_t width) {
  if (name == nullptr) return false;
  const size_t n = FieldLength(name, width);
  return n > 0 && n < width;
}

}  // namespace qv
