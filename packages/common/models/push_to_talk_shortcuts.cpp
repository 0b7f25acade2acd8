#include "push_to_talk_shortcuts.h"

#include "packages/common/models/record_fields.h"

namespace qv {

template <typename Visit>
void PushToTalkShortcuts::visitFields(Visit &&visit)
{
    visit("macos", &Data::macos);
    visit("windows", &Data::windows);
    visit("web_macos", &Data::webMacos);
    visit("web_windows", &Data::webWindows);
}

PushToTalkShortcuts::PushToTalkShortcuts(Fields fields) : _d{std::move(fields)} {}

QV_RECORD_COMMON_MEMBERS(PushToTalkShortcuts)

} // namespace qv
