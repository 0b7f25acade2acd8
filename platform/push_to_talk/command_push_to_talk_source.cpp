#include "platform/push_to_talk/command_push_to_talk_source.h"

#include "runtime/core/private_file.h"

#include <QFileInfo>

#include <utility>

namespace qv::platform {

CommandPushToTalkSource::CommandPushToTalkSource(QString rememberedAt)
    : _rememberedAt(std::move(rememberedAt)), _used(!_rememberedAt.isEmpty() && QFileInfo::exists(_rememberedAt))
{
}

std::optional<PushToTalkEdge> CommandPushToTalkSource::parseAction(const QString &value)
{
    if (value == QLatin1StringView("press")) {
        return PushToTalkEdge::pressed;
    }
    if (value == QLatin1StringView("release")) {
        return PushToTalkEdge::released;
    }
    if (value == QLatin1StringView("toggle")) {
        return PushToTalkEdge::toggled;
    }
    return std::nullopt;
}

std::optional<QString> CommandPushToTalkSource::actionArgument(const QStringList &arguments)
{
    const QLatin1StringView option("--push-to-talk");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == option) {
            return i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        }
        if (argument.startsWith(option + u'=')) {
            return argument.mid(option.size() + 1);
        }
    }
    return std::nullopt;
}

void CommandPushToTalkSource::receive(PushToTalkEdge edge)
{
    if (!_used && !_rememberedAt.isEmpty()) {
        try {
            writePrivateFile(_rememberedAt, {});
        } catch (const PrivateFileError &) {
            // Remembered for this run only: the next one waits for the shortcut again.
        }
    }
    const bool first = !std::exchange(_used, true);
    _edges.add(edge);
    if (first) {
        _changes.add({});
    }
}

QString CommandPushToTalkSource::name() const
{
    return QStringLiteral("command");
}

void CommandPushToTalkSource::setCombo(const QStringList &keys)
{
    Q_UNUSED(keys);
}

Stream<PushToTalkEdge> CommandPushToTalkSource::edges()
{
    return _edges.stream();
}

PushToTalkSight CommandPushToTalkSource::sight(FocusOwner focus) const
{
    Q_UNUSED(focus);
    if (_used) {
        return {true, {}};
    }
    return {false, QStringLiteral("No desktop shortcut has run \"quorvane --push-to-talk\" yet.")};
}

} // namespace qv::platform
