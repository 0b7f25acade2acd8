#include "platform/accessibility/real/atspi_replies.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace qv::platform::atspi {

QList<uint> stateWords(const QVariant &reply)
{
    if (reply.userType() != qMetaTypeId<QDBusArgument>()) {
        return reply.value<QList<uint>>();
    }
    QList<uint> words;
    const QDBusArgument argument = reply.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        uint word = 0;
        argument >> word;
        words << word;
    }
    argument.endArray();
    return words;
}

bool hasState(const QList<uint> &words, int state)
{
    const int word = state / 32;
    return state >= 0 && word < words.size() && ((words.at(word) >> (state % 32)) & 1u);
}

std::vector<ObjectReference> objectReferences(const QVariant &reply)
{
    std::vector<ObjectReference> found;
    const QDBusArgument argument = reply.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        found.push_back({service, path.path()});
    }
    argument.endArray();
    return found;
}

ObjectReference objectReference(const QVariant &reply)
{
    const QDBusArgument argument = reply.value<QDBusArgument>();
    QString service;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> service >> path;
    argument.endStructure();
    return {service, path.path()};
}

QVariant propertyValue(const QVariant &reply)
{
    return reply.value<QDBusVariant>().variant();
}

} // namespace qv::platform::atspi
