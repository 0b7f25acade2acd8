#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_location.h"

namespace qv {

QString enumName(DictationIndicatorAction action)
{
    switch (action) {
    case DictationIndicatorAction::start:
        return QStringLiteral("start");
    case DictationIndicatorAction::cancel:
        return QStringLiteral("cancel");
    case DictationIndicatorAction::finish:
        return QStringLiteral("finish");
    case DictationIndicatorAction::dismiss:
        return QStringLiteral("dismiss");
    }
    return {};
}

QString enumName(DictationIndicatorLocation location)
{
    switch (location) {
    case DictationIndicatorLocation::left:
        return QStringLiteral("left");
    case DictationIndicatorLocation::right:
        return QStringLiteral("right");
    case DictationIndicatorLocation::bottom:
        return QStringLiteral("bottom");
    }
    return {};
}

std::optional<DictationIndicatorAction> dictationIndicatorActionNamed(const QString &name)
{
    for (auto action : {DictationIndicatorAction::start, DictationIndicatorAction::cancel, DictationIndicatorAction::finish,
                        DictationIndicatorAction::dismiss}) {
        if (enumName(action) == name) {
            return action;
        }
    }
    return std::nullopt;
}

std::optional<DictationIndicatorLocation> dictationIndicatorLocationNamed(const QString &name)
{
    for (auto location : {DictationIndicatorLocation::left, DictationIndicatorLocation::right,
                          DictationIndicatorLocation::bottom}) {
        if (enumName(location) == name) {
            return location;
        }
    }
    return std::nullopt;
}

DictationIndicatorLocation nearestLocation(QPointF position, QSizeF size)
{
    const double left = position.x();
    const double right = size.width() - position.x();
    const double bottom = size.height() - position.y();
    DictationIndicatorLocation nearest = DictationIndicatorLocation::left;
    double best = left;
    if (right < best) {
        nearest = DictationIndicatorLocation::right;
        best = right;
    }
    if (bottom < best) {
        nearest = DictationIndicatorLocation::bottom;
    }
    return nearest;
}

} // namespace qv
