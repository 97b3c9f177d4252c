// The dialog templates as a Windows resource script: one CONTROL statement per
// control, with its class, its full style by name, its place and size.
#include "setup/resource_script.h"

#include <cstdio>
#include <string_view>

#include "setup/dialog_templates.h"

namespace qv {
namespace {

struct StyleName {
  uint32_t bits;
  const char* name;
};

// Window styles, in the order they are written; a name takes its bits away.
constexpr StyleName kWindowStyles[] = {
    {style::kPopup, "WS_POPUP"},         {style::kChild, "WS_CHILD"},
    {style::kVisible, "WS_VISIBLE"},     {style::kCaption, "WS_CAPTION"},
    {style::kBorder, "WS_BORDER"},       {style::kSysMenu, "WS_SYSMENU"},
    {style::kThickFrame, "WS_THICKFRAME"}, {style::kGroup, "WS_GROUP"},
    {style::kTabStop, "WS_TABSTOP"},
};

std::string Hex(uint32_t bits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%lXL", static_cast<unsigned long>(bits));
  return buffer;
}

void Append(std::string& out, std::string_view name) {
  if (!out.empty()) out += " | ";
  out += name;
}

std::string WindowStyle(uint32_t& bits) {
  std::string out;
  for (const StyleName& s : kWindowStyles) {
    if ((bits & s.bits) == s.bits) {
      Append(out, s.name);
      bits &= ~s.bits;
    }
  }
  return out;
}

std::string ControlStyle(const ControlTemplate& c) {
  uint32_t bits = c.style;
  std::string out = WindowStyle(bits);
  const uint32_t kind = bits & style::kKindMask;
  bits &= ~style::kKindMask;
  switch (c.cls) {
    case ControlClass::kStatic:
      Append(out, kind == style::kStaticBlackRect ? "SS_BLACKRECT"
                  : kind == style::kStaticLeft    ? "SS_LEFT"
                                                  : Hex(kind).c_str());
      break;
    case ControlClass::kEdit:
      Append(out, kind == 0 ? "ES_LEFT" : Hex(kind).c_str());
      if (bits & style::kEditAutoHScroll) {
        Append(out, "ES_AUTOHSCROLL");
        bits &= ~style::kEditAutoHScroll;
      }
      break;
    case ControlClass::kButton:
      Append(out, kind == style::kAutoCheckBox ? "BS_AUTOCHECKBOX"
                  : kind == style::kPushButton ? "BS_PUSHBUTTON"
                                               : Hex(kind).c_str());
      break;
  }
  if (bits != 0) Append(out, Hex(bits));
  return out;
}

const char* ClassName(ControlClass cls) {
  switch (cls) {
    case ControlClass::kStatic:
      return "STATIC";
    case ControlClass::kEdit:
      return "EDIT";
    case ControlClass::kButton:
      return "BUTTON";
  }
  return "STATIC";
}

// A string literal of the resource compiler: quotes doubled.
std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '"') out += '"';
    out += *p;
  }
  return out + "\"";
}

std::string Numbers(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

}  // namespace

std::string ResourceScript() {
  std::string rc =
      "// qv_regis.rc - the dialog resources of the Quorvale registration library.\n"
      "// Generated from src/setup/dialog_templates.cpp by qv_rcgen; do not edit.\n"
      "// After a change of the templates: qv_rcgen > src/setup/qv_regis.rc\n"
      "#include <windows.h>\n";
  for (const DialogTemplate& d : DialogTemplates()) {
    uint32_t bits = d.style;
    std::string style = WindowStyle(bits);
    if (bits & style::kModalFrame) {  // the dialog style that shares its bit with control styles
      Append(style, "DS_MODALFRAME");
      bits &= ~style::kModalFrame;
    }
    if (bits != 0) Append(style, Hex(bits));
    rc += "\n" + std::to_string(d.id) + " DIALOG " + Numbers({d.x, d.y, d.cx, d.cy}) + "\n";
    rc += "STYLE " + style + "\n";
    rc += "CAPTION " + Quoted(d.caption) + "\n";
    rc += "FONT " + std::to_string(d.font_size) + ", " + Quoted(d.font_name) + "\n";
    rc += "BEGIN\n";
    for (const ControlTemplate& c : d.controls) {
      rc += "    CONTROL " + Quoted(c.text) + ", " + std::to_string(c.id) + ", " +
            Quoted(ClassName(c.cls)) + ",\n            " + ControlStyle(c) + ",\n            " +
            Numbers({c.x, c.y, c.cx, c.cy}) + "\n";
    }
    rc += "END\n";
  }
  return rc;
}

}  // namespace qv
