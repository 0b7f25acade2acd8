#pragma once

namespace qv {

// What a push-to-talk gesture asks of the dictation.
enum class DictationShortcutCommand { start, stop, lock, discard };

} // namespace qv
