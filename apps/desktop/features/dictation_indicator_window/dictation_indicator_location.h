#pragma once

#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace qv {

// The window argument the indicator window is created with.
inline constexpr const char *kDictationIndicatorWindowArgument = "dictation-indicator";

// What the user did on the pill; sent to the main instance by name.
enum class DictationIndicatorAction { start, cancel, finish, dismiss };

// The edges the pill docks at. The top edge is never one.
enum class DictationIndicatorLocation { left, right, bottom };

QString enumName(DictationIndicatorAction action);
QString enumName(DictationIndicatorLocation location);
std::optional<DictationIndicatorAction> dictationIndicatorActionNamed(const QString &name);
std::optional<DictationIndicatorLocation> dictationIndicatorLocationNamed(const QString &name);

// The edge nearest to `position` (the pointer, not the pill's centre) in a window of
// `size`; ties go to left, then right.
DictationIndicatorLocation nearestLocation(QPointF position, QSizeF size);

} // namespace qv
