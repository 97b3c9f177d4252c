// Setup dialogs and settings: what the tests and renderers share with the
// dialog procedures.
#pragma once

namespace qv::setup_msg {

// Shown over a registration dialog when its answers could not be written to
// the settings file (printf format; the path).  The dialog stays open.
inline constexpr char kSettingsWriteFailed[] = "Could not write to the settings file %s";

}  // namespace qv::setup_msg
