// The install directory check: does a path lie on a network drive?
#include "frame/frame.h"
#include "qv_regis.h"

extern "C" QV_EXPORT int16_t QV_CALL VERIFY_INSTALL_DIR(const char* path,
                                                        int16_t must_be_network) {
  qv::ExportScope scope;
  if (must_be_network == 0) return 1;
  if (path == nullptr) return 0;
  // The drive letter picks the drive; anything else, no drive part included,
  // is drive A (not the current drive).
  const qv::PathParts parts = qv::SplitPath(path);
  const char letter = parts.drive.empty() ? '\0' : parts.drive[0];
  int drive = 0;
  if (letter >= 'A' && letter <= 'Z') drive = letter - 'A';
  if (letter >= 'a' && letter <= 'z') drive = letter - 'a';
  return qv::P().GetDriveType(drive) == QV_DRIVE_REMOTE ? 1 : 0;
}
