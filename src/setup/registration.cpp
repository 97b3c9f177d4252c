// The registration dialogs and the reboot question: their procedures, the
// settings they write, and the exports that show them.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "frame/messages.h"
#include "qv_regis.h"
#include "setup/dialog_manager.h"
#include "setup/dialog_templates.h"
#include "setup/setup.h"

namespace qv {
namespace {

// Shows the registration dialogs and the reboot question and turns the user's answers into
// settings and a result code. A REGISTER export calls RunRegistration, which notes the caller's
// path and runs the dialog; the dialog calls back a WSM procedure, and RegistrationProc handles
// its messages. EndDialog then carries the result back out through DialogBox. The answers live in
// M().reg, which the registration dialogs share, so one dialog can start with what another saved.
enum class Registration { kSingleUser, kServer, kWorkstation };

constexpr char kSectionRegistration[] = "Registration";
constexpr char kSectionNotifications[] = "Notifications";
constexpr char kSectionSetup[] = "Setup";
constexpr char kKeyOwnerName[] = "Owner Name";
constexpr char kKeyCompanyName[] = "Company Name";
constexpr char kKeyMachineDescription[] = "Machine Description";
constexpr char kKeyEmail[] = "E-Mail to Administrator";
constexpr char kKeySnmp[] = "SNMP Trap to Manager";
constexpr char kKeySoundCard[] = "Sound Card";
constexpr char kKeyCdRom[] = "CD Rom";
constexpr char kKeyNetwork[] = "Network";

// One byte of the field is left for the NUL: a path of 80 characters fits, one of 81 is refused.
constexpr size_t kMaxSettingsPath = sizeof(RegistrationData::settings_path) - 1;  // 80

// Indexes into RegistrationData::checks.
constexpr int kEmail = 0, kSnmp = 1, kCdRom = 2, kSoundCard = 3, kNetworkCard = 4;

// Puts the dialog in the middle of the desktop, keeping its size.
void CentreOnDesktop(QV_HWND dialog) {
  Rect window, desktop;
  // Without both rectangles the dialog simply stays where it was created.
  if (!dlg::GetWindowRect(dialog, &window) ||
      !dlg::GetWindowRect(dlg::DesktopWindow(), &desktop)) {
    return;
  }
  // The desktop's right and bottom edges serve as its width and height, which takes its origin as
  // 0,0. A dialog 400 wide on a desktop of 640 gets x = 120; one wider than the desktop gets a
  // negative x and overhangs both sides equally.
  const int x = (desktop.right - (window.right - window.left)) / 2;
  const int y = (desktop.bottom - (window.bottom - window.top)) / 2;
  dlg::SetWindowPos(dialog, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0,
                    dlg::kSwpNoSize);
}

// Puts the answers saved by an earlier registration dialog into this one.
void RestoreFields(QV_HWND dialog) {
  const RegistrationData& reg = M().reg;
  // The flag is set by Cancel, by the close box and by an OK whose writes all succeeded; before
  // that there is nothing to restore.
  if (reg.saved_fields != 1) return;
  // The copies into strings supply the NUL that c_str() needs below.
  const std::string name(reg.name, FieldLength(reg.name, sizeof reg.name));
  const std::string company(reg.company, FieldLength(reg.company, sizeof reg.company));
  if (!name.empty()) dlg::SetItemText(dialog, kIdName, name.c_str());
  if (!company.empty()) dlg::SetItemText(dialog, kIdCompany, company.c_str());
  for (int i = 0; i < 5; ++i) dlg::CheckButton(dialog, kCheckIds[i], reg.checks[i]);
}

// Cancel and the close box: the answers are kept for the next dialog, the
// settings file is left alone.
void SaveFieldsAndCancel(QV_HWND dialog) {
  RegistrationData& reg = M().reg;
  // An empty name is accepted here, unlike on OK, because nothing is written to the file.
  dlg::GetItemText(dialog, kIdName, reg.name, sizeof reg.name);
  dlg::GetItemText(dialog, kIdCompany, reg.company, sizeof reg.company);
  for (int i = 0; i < 5; ++i) reg.checks[i] = dlg::IsButtonChecked(dialog, kCheckIds[i]);
  reg.saved_fields = 1;
  dlg::EndDialog(dialog, 0);
}

void ShowWriteFailure(QV_HWND dialog, const char* path) {
  char text[160];
  // The fixed words take 37 characters, so even a path of 80 fits the buffer with its NUL;
  // snprintf would cut anything longer.
  std::snprintf(text, sizeof text, setup_msg::kSettingsWriteFailed, path);
  dlg::MessageBoxOver(dialog, text, msg::kInstallationCaption,
                      QV_MB_OK | QV_MB_ICONEXCLAMATION);
}

// OK: checks the name, keeps the answers and writes them to the caller's
// settings file.  The dialog stays open when the name is empty or a write
// fails.
void AcceptRegistration(Registration kind, QV_HWND dialog) {
  RegistrationData& reg = M().reg;
  dlg::GetItemText(dialog, kIdName, reg.name, sizeof reg.name);
  // The name has already replaced the stored one at this point, so a refused OK leaves reg.name
  // empty. A name made of blanks passes.
  if (reg.name[0] == '\0') {
    dlg::MessageBoxOver(dialog, msg::kFillInName, msg::kInstallationCaption,
                        QV_MB_OK | QV_MB_ICONEXCLAMATION);
    return;
  }
  dlg::GetItemText(dialog, kIdCompany, reg.company, sizeof reg.company);
  // The server dialog has no check boxes; skipping the loop keeps the answers stored by another
  // dialog.
  if (kind != Registration::kServer) {
    for (int i = 0; i < 5; ++i) reg.checks[i] = dlg::IsButtonChecked(dialog, kCheckIds[i]);
  }

  // The registration call refused paths that do not fit; the caller's text
  // may have changed since, and is never cut to fit.
  const char* caller = reg.caller_settings_path;
  // Null is what RunRegistration leaves after refusing a path. The scan stops after 81 characters,
  // enough to tell that a text is too long.
  if (caller == nullptr || strnlen(caller, kMaxSettingsPath + 1) > kMaxSettingsPath) {
    ShowWriteFailure(dialog, caller == nullptr ? "" : "(too long)");
    return;
  }
  CopyText(reg.settings_path, caller, kMaxSettingsPath);

  const char* file = reg.settings_path;
  Platform& platform = P();
  bool written = true;
  auto put = [&](const char* section, const char* key, const char* value) {
    // The first failure turns the later calls into no-ops, but keys written before it stay in the
    // file. If the e-mail key fails, the owner name is already there and the Setup keys are not
    // tried.
    if (written) written = platform.WritePrivateProfileString(section, key, value, file);
  };
  auto state = [&](int i) { return reg.checks[i] ? "1" : "0"; };

  put(kSectionRegistration, kKeyOwnerName, reg.name);
  // An empty field writes no key, so a value already in the file stays as it was.
  if (reg.company[0] != '\0') {
    put(kSectionRegistration,
        kind == Registration::kWorkstation ? kKeyMachineDescription : kKeyCompanyName,
        reg.company);
  }
  // Unchecked boxes are written as "0", which replaces a "1" from an earlier run.
  if (kind != Registration::kServer) {
    put(kSectionNotifications, kKeyEmail, state(kEmail));
    put(kSectionNotifications, kKeySnmp, state(kSnmp));
    put(kSectionSetup, kKeySoundCard, state(kSoundCard));
    put(kSectionSetup, kKeyCdRom, state(kCdRom));
    put(kSectionSetup, kKeyNetwork, state(kNetworkCard));
  }
  // Pressing OK again repeats the whole sequence from the first key.
  if (!written) {
    ShowWriteFailure(dialog, file);
    return;
  }
  reg.saved_fields = 1;
  dlg::EndDialog(dialog, 1);
}

int16_t RegistrationProc(Registration kind, QV_HWND dialog, uint16_t message,
                         uint16_t wparam) {
  if (!dlg::IsDialog(dialog)) return 0;  // a stray message changes nothing
  switch (message) {
    case dlg::kWmInitDialog:
      CentreOnDesktop(dialog);
      // The fields take no more than the settings keep of them.
      dlg::LimitText(dialog, kIdName, sizeof M().reg.name - 1);
      dlg::LimitText(dialog, kIdCompany, sizeof M().reg.company - 1);
      RestoreFields(dialog);
      return 1;
    case dlg::kWmCommand:
      // kIdEnter is 1 while the OK button is 101, so Enter moves the focus and does not submit the
      // form.
      if (wparam == dlg::kIdEnter) {
        dlg::NextControl(dialog);
      } else if (wparam == kIdOk) {
        AcceptRegistration(kind, dialog);
      } else if (wparam == kIdCancel) {
        SaveFieldsAndCancel(dialog);
      }
      return 0;
    case dlg::kWmClose:
      SaveFieldsAndCancel(dialog);
      return 0;
    default:
      return 0;
  }
}

// Shows registration dialog `dialog_id`.  A path that does not fit the
// settings-path field is refused before any dialog (result 0): cutting it
// would write another file.
int16_t RunRegistration(QV_HWND owner, const char* settings_path, int16_t dialog_id,
                        dlg::DialogProc proc, bool email_code) {
  RegistrationData& reg = M().reg;
  if (settings_path == nullptr ||
      strnlen(settings_path, kMaxSettingsPath + 1) > kMaxSettingsPath) {
    // Clearing the pointer keeps a path from an earlier call from being used after this refusal.
    reg.caller_settings_path = nullptr;
    return 0;
  }
  // Only the pointer is kept, and it is read when OK is pressed, so the caller's text must stay
  // valid until the dialog has ended.
  reg.caller_settings_path = settings_path;
  const dlg::ProcInstance instance = dlg::MakeProcInstance(proc);
  if (instance == 0) return 0;
  int16_t result = dlg::DialogBox(dialog_id, owner, instance);
  // The dialog calls its procedure through the instance, so it is freed only once DialogBox has
  // returned.
  dlg::FreeProcInstance(instance);
  // Only an accepted dialog is raised to 2; a cancelled one stays 0 and a failed one -1, even with
  // the e-mail box checked.
  if (email_code && result == 1 && M().reg.checks[kEmail] != 0) result = 2;
  return result;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_EXPORT int16_t QV_CALL WSMINSTALLPROC(QV_HWND dialog, uint16_t message, uint16_t wparam,
                                         int32_t /*lparam*/) {
  qv::ExportScope scope;
  return qv::RegistrationProc(qv::Registration::kSingleUser, dialog, message, wparam);
}

QV_EXPORT int16_t QV_CALL WSMSERVERINSTALLPROC(QV_HWND dialog, uint16_t message,
                                               uint16_t wparam, int32_t /*lparam*/) {
  qv::ExportScope scope;
  return qv::RegistrationProc(qv::Registration::kServer, dialog, message, wparam);
}

QV_EXPORT int16_t QV_CALL WSMWORKSTATIONINSTALLPROC(QV_HWND dialog, uint16_t message,
                                                    uint16_t wparam, int32_t /*lparam*/) {
  qv::ExportScope scope;
  return qv::RegistrationProc(qv::Registration::kWorkstation, dialog, message, wparam);
}

// Enter has no effect in this dialog, since kIdEnter matches neither button. The procedure only
// reports the choice and restarts nothing itself.
QV_EXPORT int16_t QV_CALL WSMREBOOTPROC(QV_HWND dialog, uint16_t message, uint16_t wparam,
                                        int32_t /*lparam*/) {
  qv::ExportScope scope;
  if (!qv::dlg::IsDialog(dialog)) return 0;
  switch (message) {
    case qv::dlg::kWmInitDialog:
      qv::CentreOnDesktop(dialog);
      return 1;
    case qv::dlg::kWmCommand:
      if (wparam == qv::kIdOk) qv::dlg::EndDialog(dialog, 1);
      if (wparam == qv::kIdCancel) qv::dlg::EndDialog(dialog, 0);
      return 0;
    case qv::dlg::kWmClose:
      qv::dlg::EndDialog(dialog, 0);
      return 0;
    default:
      return 0;
  }
}

QV_EXPORT int16_t QV_CALL REGISTERSINGLEUSERINSTALL(QV_HWND owner, const char* settings_path) {
  qv::ExportScope scope;
  return qv::RunRegistration(owner, settings_path, qv::kSingleUserDialog, WSMINSTALLPROC, true);
}

// Passes false because this dialog has no e-mail box: a check left in M().reg by another dialog
// would otherwise turn its result into 2.
QV_EXPORT int16_t QV_CALL REGISTERSERVERINSTALL(QV_HWND owner, const char* settings_path) {
  qv::ExportScope scope;
  return qv::RunRegistration(owner, settings_path, qv::kServerDialog, WSMSERVERINSTALLPROC,
                             false);
}

QV_EXPORT int16_t QV_CALL REGISTERWORKSTATIONINSTALL(QV_HWND owner, const char* settings_path) {
  qv::ExportScope scope;
  return qv::RunRegistration(owner, settings_path, qv::kWorkstationDialog,
                             WSMWORKSTATIONINSTALLPROC, true);
}

// Returns 1 for restart; 0 for continue, for closing the dialog or when no instance could be made;
// -1 when the dialog could not be run.
QV_EXPORT int16_t QV_CALL DOYOUWANTTOREBOOT(QV_HWND owner) {
  qv::ExportScope scope;
  const qv::dlg::ProcInstance instance = qv::dlg::MakeProcInstance(WSMREBOOTPROC);
  if (instance == 0) return 0;
  const int16_t result = qv::dlg::DialogBox(qv::kRebootDialog, owner, instance);
  qv::dlg::FreeProcInstance(instance);
  return result;
}

}  // extern "C"
