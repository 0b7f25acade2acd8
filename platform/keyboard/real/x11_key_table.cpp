#include "x11_key_table.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <iterator>

namespace qv::platform::x11 {

namespace {

struct KeyPosition {
    unsigned long keysym;
    quint16 keyCode;
};

// Keys by their place on an ANSI keyboard, as the virtual key table numbers them.
constexpr KeyPosition kPositions[] = {
    {XK_a, 0},          {XK_s, 1},          {XK_d, 2},          {XK_f, 3},         {XK_h, 4},
    {XK_g, 5},          {XK_z, 6},          {XK_x, 7},          {XK_c, 8},         {XK_v, 9},
    {XK_b, 11},         {XK_q, 12},         {XK_w, 13},         {XK_e, 14},        {XK_r, 15},
    {XK_y, 16},         {XK_t, 17},         {XK_1, 18},         {XK_2, 19},        {XK_3, 20},
    {XK_4, 21},         {XK_6, 22},         {XK_5, 23},         {XK_equal, 24},    {XK_9, 25},
    {XK_7, 26},         {XK_minus, 27},     {XK_8, 28},         {XK_0, 29},        {XK_bracketright, 30},
    {XK_o, 31},         {XK_u, 32},         {XK_bracketleft, 33}, {XK_i, 34},      {XK_p, 35},
    {XK_Return, 36},    {XK_l, 37},         {XK_j, 38},         {XK_apostrophe, 39}, {XK_k, 40},
    {XK_semicolon, 41}, {XK_backslash, 42}, {XK_comma, 43},     {XK_slash, 44},    {XK_n, 45},
    {XK_m, 46},         {XK_period, 47},    {XK_Tab, 48},       {XK_space, 49},    {XK_grave, 50},
    {XK_BackSpace, 51}, {XK_Escape, 53},     {XK_Insert, 114},
};

} // namespace

std::optional<ModifierKey> modifierForKeysym(unsigned long keysym)
{
    switch (keysym) {
    case XK_Shift_L:
        return ModifierKey{VirtualKey::shift, ModifierFlag::Shift};
    case XK_Shift_R:
        return ModifierKey{VirtualKey::rightShift, ModifierFlag::Shift};
    case XK_Control_L:
        return ModifierKey{VirtualKey::control, ModifierFlag::Control};
    case XK_Control_R:
        return ModifierKey{VirtualKey::rightControl, ModifierFlag::Control};
    case XK_Alt_L:
    case XK_Meta_L:
        return ModifierKey{VirtualKey::option, ModifierFlag::Option};
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
        return ModifierKey{VirtualKey::rightOption, ModifierFlag::Option};
    case XK_Super_L:
    case XK_Hyper_L:
        return ModifierKey{VirtualKey::command, ModifierFlag::Command};
    case XK_Super_R:
    case XK_Hyper_R:
        return ModifierKey{VirtualKey::rightCommand, ModifierFlag::Command};
    case kKeysymFn:
        return ModifierKey{VirtualKey::function, ModifierFlag::Function};
    default:
        return std::nullopt;
    }
}

std::optional<QString> charactersForKeysym(unsigned long keysym)
{
    // Latin-1 keysyms are their own code points; Unicode keysyms carry theirs.
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        return QString(QChar(char16_t(keysym)));
    }
    if ((keysym & 0xff000000UL) == 0x01000000UL) {
        const char32_t codePoint = char32_t(keysym & 0x00ffffffUL);
        if (codePoint > 0x10ffff) {
            return std::nullopt;
        }
        return QString::fromUcs4(&codePoint, 1);
    }
    switch (keysym) {
    case XK_Tab:
        return QStringLiteral("\t");
    case XK_Return:
    case XK_KP_Enter:
        return QStringLiteral("\r");
    case XK_Escape:
        return QStringLiteral("\x1b");
    case XK_BackSpace:
        return QStringLiteral("\x7f");
    default:
        return std::nullopt;
    }
}

quint16 virtualKeyForKeysym(unsigned long keysym)
{
    if (const auto modifier = modifierForKeysym(keysym)) {
        return modifier->keyCode;
    }
    for (const KeyPosition &position : kPositions) {
        if (position.keysym == keysym) {
            return position.keyCode;
        }
    }
    return VirtualKey::unknown;
}

unsigned long keysymForVirtualKey(quint16 keyCode)
{
    for (const KeyPosition &position : kPositions) {
        if (position.keyCode == keyCode) {
            return position.keysym;
        }
    }
    return 0;
}

unsigned long unshiftedKeysym(void *display, unsigned keycode)
{
    if (!display || keycode < 8 || keycode > 255) {
        return 0;
    }
    return XkbKeycodeToKeysym(static_cast<Display *>(display), KeyCode(keycode), 0, 0);
}

} // namespace qv::platform::x11
