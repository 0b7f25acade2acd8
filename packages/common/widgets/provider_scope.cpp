#include "packages/common/widgets/provider_scope.h"

#include <QVBoxLayout>

namespace qv {

ProviderNotFoundError::ProviderNotFoundError(const QString &typeName)
    : Error("No scope above this view provides " + typeName.toStdString() + ".")
{
}

ProviderCycleError::ProviderCycleError(const QString &typeName)
    : Error("Creating " + typeName.toStdString() + " needed " + typeName.toStdString() + " itself.")
{
}

ProviderScope::ProviderScope(std::vector<Entry> entries, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _slots.reserve(entries.size());
    for (Entry &entry : entries) {
        _slots.push_back(Slot{std::move(entry), nullptr, false});
    }
    for (std::size_t i = 0; i < _slots.size(); ++i) {
        if (_slots[i].entry.creation == Creation::atOnce) {
            lookup(_slots[i].entry.type);
        }
    }
}

ProviderScope::~ProviderScope()
{
    releaseAll();
}

void ProviderScope::setContent(QWidget *content)
{
    if (_content == content) {
        return;
    }
    delete _content;
    _content = content;
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
}

void ProviderScope::releaseAll()
{
    // What lies below goes first, so it never outlives what it reads from here.
    delete _content;
    _content = nullptr;
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
    for (auto slot = _slots.rbegin(); slot != _slots.rend(); ++slot) {
        if (std::shared_ptr<void> object = std::move(slot->object)) {
            if (slot->entry.release) {
                slot->entry.release(std::move(object));
            }
        }
    }
}

void *ProviderScope::find(const QWidget *from, std::type_index type, const QString &name)
{
    return findShared(from, type, name).get();
}

std::shared_ptr<void> ProviderScope::findShared(const QWidget *from, std::type_index type, const QString &name)
{
    for (const QWidget *w = from; w; w = w->parentWidget()) {
        if (auto *scope = qobject_cast<ProviderScope *>(const_cast<QWidget *>(w))) {
            if (std::shared_ptr<void> object = scope->lookup(type)) {
                return object;
            }
        }
    }
    throw ProviderNotFoundError(name);
}

std::shared_ptr<void> ProviderScope::lookup(std::type_index type)
{
    for (std::size_t i = 0; i < _slots.size(); ++i) {
        if (_slots[i].entry.type != type) {
            continue;
        }
        if (!_slots[i].object) {
            if (_slots[i].creating) {
                throw ProviderCycleError(_slots[i].entry.typeName);
            }
            _slots[i].creating = true;
            std::shared_ptr<void> object;
            try {
                object = _slots[i].entry.create(*this);
            } catch (...) {
                _slots[i].creating = false;
                throw;
            }
            _slots[i].creating = false;
            _slots[i].object = std::move(object);
        }
        return _slots[i].object;
    }
    return nullptr;
}

} // namespace qv
