// The dialog resources of the library: the one source of every renderer and of
// the Windows resource script (qv_regis.rc is generated from these).
#pragma once

#include <cstdint>
#include <span>

#include "platform/dialog_ui.h"

namespace qv {

// Dialog ids.
inline constexpr int16_t kSingleUserDialog = 100;
inline constexpr int16_t kRebootDialog = 200;
inline constexpr int16_t kWorkstationDialog = 500;
inline constexpr int16_t kServerDialog = 600;

// Control ids.
inline constexpr int16_t kIdOk = 101;
inline constexpr int16_t kIdCancel = 102;
inline constexpr int16_t kIdName = 1001;
inline constexpr int16_t kIdCompany = 1002;
inline constexpr int16_t kIdEmail = 1004;
inline constexpr int16_t kIdSnmp = 1005;
inline constexpr int16_t kIdCdRom = 1006;
inline constexpr int16_t kIdSoundCard = 1007;
inline constexpr int16_t kIdNetworkCard = 1008;
// The check boxes in the order of RegistrationData::checks.
inline constexpr int16_t kCheckIds[5] = {kIdEmail, kIdSnmp, kIdCdRom, kIdSoundCard,
                                         kIdNetworkCard};

// Every dialog of the library, in resource order.
std::span<const DialogTemplate> DialogTemplates();
// The dialog `id`, or null.
const DialogTemplate* FindDialogTemplate(int16_t id);

}  // namespace qv
