// The dialog resources: ids, texts, positions and sizes in dialog units,
// styles and font, exactly as the product ships them.
#include "setup/dialog_templates.h"

namespace qv {
namespace {

using style::kAutoCheckBox;
using style::kBorder;
using style::kCaption;
using style::kChild;
using style::kEditAutoHScroll;
using style::kGroup;
using style::kModalFrame;
using style::kPopup;
using style::kPushButton;
using style::kStaticBlackRect;
using style::kStaticLeft;
using style::kSysMenu;
using style::kTabStop;
using style::kThickFrame;
using style::kVisible;

// Holds the dialogs as constant tables: style sets come first, then one control array per dialog,
// then kDialogs, which ties each array to an id, caption, place, size and font. Lookups go through
// FindDialogTemplate, while ResourceScript walks the whole list through DialogTemplates. Since the
// script is printed from these rows, an edit that changes its text makes qv_rcgen --check fail
// until the script is regenerated. The procedures in registration.cpp find controls by id, so the
// ids here must match what they read and write.
constexpr uint32_t kRegistrationStyle = kPopup | kVisible | kCaption | kThickFrame | kModalFrame;
constexpr uint32_t kRebootStyle = kPopup | kVisible | kCaption | kSysMenu | kModalFrame;

constexpr uint32_t kText = kChild | kVisible | kGroup | kStaticLeft;
constexpr uint32_t kBullet = kChild | kVisible | kStaticBlackRect;
// Auto-scroll lets a text grow past the visible width of the box; without it Windows stops the
// typing at the edge.
constexpr uint32_t kEdit = kChild | kVisible | kBorder | kTabStop | kEditAutoHScroll;
// An automatic check box flips itself when clicked, so the procedures need no case for it and just
// read its state at the end.
constexpr uint32_t kCheck = kChild | kVisible | kTabStop | kAutoCheckBox;
constexpr uint32_t kButton = kChild | kVisible | kTabStop | kPushButton;

// Short names for the first field of the rows. The class also decides how ResourceScript reads the
// low style bits, so class and style must agree.
constexpr ControlClass S = ControlClass::kStatic;
constexpr ControlClass E = ControlClass::kEdit;
constexpr ControlClass B = ControlClass::kButton;

// Dialog units scale with the font, so another face or size changes the pixel size of the dialogs
// and their controls.
constexpr char kFont[] = "MS Sans Serif";
constexpr char kRegistrationCaption[] = "Quorvale Registration";

// After the text, a row gives x, y, width, height and style. OK spans 185 to 229 (185 + 44) and
// Cancel starts at 237, which leaves a gap of 8 units. Row order carries into the script, where
// Windows takes it as the tab order.
constexpr ControlTemplate kSingleUserControls[] = {
    {S, -1,
     "Please enter your name and the name of your company.  Also, please check any of the "
     "boxes below which apply to your machine.",
     6, 2, 282, 26, kText},
    {S, 103, "Your Name", 7, 34, 74, 11, kText},
    {S, 104, "Company Name", 7, 47, 74, 11, kText},
    {E, kIdName, "", 94, 31, 190, 12, kEdit},
    {E, kIdCompany, "", 94, 45, 190, 12, kEdit},
    {S, 106, "Does your PC have:", 7, 77, 75, 20, kText},
    {B, kIdSoundCard, "A Sound Card", 83, 77, 59, 10, kCheck},
    {B, kIdCdRom, "A CD-ROM", 152, 77, 52, 10, kCheck},
    {B, kIdEmail, "Electronic mail", 209, 77, 66, 10, kCheck},
    {B, kIdNetworkCard, "A Network Card", 83, 89, 64, 10, kCheck},
    {B, kIdSnmp, "NetManage's Newt SNMP", 152, 89, 100, 10, kCheck},
    {B, kIdOk, "OK", 185, 106, 44, 18, kButton},
    {B, kIdCancel, "Cancel", 237, 106, 44, 18, kButton},
};

// The buttons reuse kIdOk and kIdCancel, which WSMREBOOTPROC turns into the results 1 and 0.
constexpr ControlTemplate kRebootControls[] = {
    {S, 201,
     "Warning!  You will not be able to reboot Windows if you have an MS-DOS Prompt "
     "running.  It might also be a good idea to close any open Windows Applications.",
     5, 5, 270, 24, kText},
    {S, 202,
     "To close Windows applications or MS-DOS Prompts without exiting Setup, Do the "
     "following:",
     5, 33, 270, 18, kText},
    {S, 203,
     "For Windows Applications: Press CTRL+ESC to display the Windows Task List. Select an "
     "application you want to close and press End Task.",
     17, 54, 259, 18, kText},
    {S, 204,
     "For an MS-DOS Prompt: Press CTRL+ESC to display the Windows Task List.  Select the DOS "
     "Prompt and click on the Switch To button.  When the DOS Prompt comes up type exit at "
     "the prompt and then press enter.",
     17, 74, 259, 26, kText},
    {S, 205, "", 5, 56, 5, 5, kBullet},
    {S, 206, "", 5, 76, 5, 5, kBullet},
    {B, kIdOk, "Restart Windows Now", 23, 110, 108, 20, kButton},
    {B, kIdCancel, "Continue Without Restarting", 144, 110, 108, 20, kButton},
};

// The remarks field reuses kIdCompany, so its text travels through reg.company and is told apart
// only by the key it is written under.
constexpr ControlTemplate kWorkstationControls[] = {
    {S, -1,
     "Please enter a unique Name for your PC in the Machine Name field.  Also add a short "
     "description of the machine, e.g. where it is located or who primarily uses it.  "
     "Also, please check any of the boxes below which may apply to your machine.",
     6, 5, 282, 26, kText},
    {S, 103, "Machine Name", 7, 37, 74, 11, kText},
    {S, 104, "Remarks (Location,", 7, 49, 71, 9, kText},
    {S, 501, "User Name,etc.)", 7, 57, 69, 9, kText},
    {E, kIdName, "", 83, 34, 195, 12, kEdit},
    {E, kIdCompany, "", 83, 53, 195, 12, kEdit},
    {S, 106, "Does your PC have:", 7, 72, 75, 20, kText},
    {B, kIdSoundCard, "A Sound Card", 83, 72, 59, 10, kCheck},
    {B, kIdCdRom, "A CD-ROM", 152, 72, 52, 10, kCheck},
    {B, kIdEmail, "Electronic mail", 209, 72, 66, 10, kCheck},
    {B, kIdNetworkCard, "A Network Card", 83, 84, 64, 10, kCheck},
    {B, kIdSnmp, "NetManage's Newt SNMP", 152, 84, 100, 10, kCheck},
    {B, kIdOk, "OK", 178, 105, 44, 18, kButton},
    {B, kIdCancel, "Cancel", 233, 105, 44, 18, kButton},
};

// There are no check boxes here; IsButtonChecked reports 0 for them and CheckButton ignores them,
// so the shared save and restore loops still run.
constexpr ControlTemplate kServerControls[] = {
    {S, -1, "Please enter your name and the name of your company.", 6, 2, 282, 26, kText},
    {S, 103, "Your Name", 7, 31, 74, 11, kText},
    {S, 104, "Company Name", 7, 44, 74, 11, kText},
    {E, kIdName, "", 94, 28, 190, 12, kEdit},
    {E, kIdCompany, "", 94, 42, 190, 12, kEdit},
    {B, kIdOk, "OK", 185, 75, 44, 18, kButton},
    {B, kIdCancel, "Cancel", 237, 75, 44, 18, kButton},
};

// The x and y given here are only starting places, as both kinds of procedure centre the dialog on
// kWmInitDialog.
constexpr DialogTemplate kDialogs[] = {
    {kSingleUserDialog, kRegistrationCaption, 28, 22, 288, 126, kRegistrationStyle, 8, kFont,
     kSingleUserControls},
    {kRebootDialog, "Reboot Windows Now?", 17, 20, 280, 136, kRebootStyle, 8, kFont,
     kRebootControls},
    {kWorkstationDialog, kRegistrationCaption, 27, 22, 288, 126, kRegistrationStyle, 8, kFont,
     kWorkstationControls},
    {kServerDialog, kRegistrationCaption, 30, 23, 288, 95, kRegistrationStyle, 8, kFont,
     kServerControls},
};

}  // namespace

// The span views a constant array, so it stays valid for as long as the library is loaded.
std::span<const DialogTemplate> DialogTemplates() { return kDialogs; }

const DialogTemplate* FindDialogTemplate(int16_t id) {
  for (const DialogTemplate& d : kDialogs) {
    // Ids are unique in the table, so the first match is the only one. The pointer leads into the
    // table and must not be freed.
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace qv
