#include "packages/common/widgets/accessible_control.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPointer>
#include <QTextDocumentFragment>
#include <QWidget>

#include <mutex>

namespace qv {

namespace {

constexpr const char *kControlProperty = "qvAccessibleControl";

// What describeControl was told of one widget; lives as the widget's child.
class ControlFacts final : public QObject {
public:
    ControlFacts(QWidget *widget, ControlRole role, std::function<void()> press, std::function<QString()> name)
        : QObject(widget), role(role), press(std::move(press)), name(std::move(name))
    {
    }
    ControlRole role;
    std::function<void()> press;
    std::function<QString()> name;
    bool selected = false;
};

ControlFacts *factsOf(QObject *object)
{
    const QVariant value = object->property(kControlProperty);
    return value.isValid() ? static_cast<ControlFacts *>(value.value<QObject *>()) : nullptr;
}

QAccessible::Role qtRole(ControlRole role)
{
    switch (role) {
    case ControlRole::button: return QAccessible::Button;
    case ControlRole::link: return QAccessible::Link;
    case ControlRole::pageTab: return QAccessible::PageTab;
    case ControlRole::status: return QAccessible::StatusBar;
    }
    return QAccessible::Button;
}

class ControlAccessible final : public QAccessibleWidget {
public:
    ControlAccessible(QWidget *widget, ControlFacts *facts)
        : QAccessibleWidget(widget, qtRole(facts->role)), _facts(facts)
    {
    }

    QAccessible::Role role() const override { return _facts ? qtRole(_facts->role) : QAccessibleWidget::role(); }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Description) {
            // A tooltip that says what the name says is not read twice.
            const QString description = QAccessibleWidget::text(kind);
            return description == text(QAccessible::Name) ? QString() : description;
        }
        if (kind != QAccessible::Name) {
            return QAccessibleWidget::text(kind);
        }
        QString name = widget()->accessibleName();
        if (name.isEmpty() && _facts && _facts->name) {
            name = _facts->name();
        }
        if (name.isEmpty()) {
            if (const auto *label = qobject_cast<const QLabel *>(widget())) {
                name = Qt::mightBeRichText(label->text()) ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                                          : label->text();
            }
        }
        return name;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (_facts && _facts->role == ControlRole::pageTab) {
            state.selectable = true;
            state.selected = _facts->selected;
        }
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (_facts && _facts->press && _facts->role != ControlRole::status && widget()->isEnabled()) {
            names.prepend(pressAction());
        }
        return names;
    }

    void doAction(const QString &action) override
    {
        if (action == pressAction() && actionNames().contains(pressAction())) {
            // Copied first: the press may take the widget, and its facts, away.
            const std::function<void()> press = _facts->press;
            press();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

    QStringList keyBindingsForAction(const QString &action) const override
    {
        if (action == pressAction()) {
            return {QStringLiteral("Space")};
        }
        return QAccessibleWidget::keyBindingsForAction(action);
    }

private:
    QPointer<ControlFacts> _facts;
};

QAccessibleInterface *controlFactory(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    ControlFacts *facts = factsOf(object);
    return facts ? new ControlAccessible(static_cast<QWidget *>(object), facts) : nullptr;
}

} // namespace

void describeControl(QWidget *widget, ControlRole role, std::function<void()> press, std::function<QString()> name)
{
    // One factory for the whole process: it keeps nothing of its own and answers only for
    // widgets that carry their facts.
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(&controlFactory); });
    if (ControlFacts *facts = factsOf(widget)) {
        facts->role = role;
        facts->press = std::move(press);
        if (name) {
            facts->name = std::move(name);
        }
        return;
    }
    auto *facts = new ControlFacts(widget, role, std::move(press), std::move(name));
    widget->setProperty(kControlProperty, QVariant::fromValue<QObject *>(facts));
    // An accessible object made for the widget before (a name set earlier announces
    // itself) is Qt's plain one: it goes, and the next look makes this one.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(widget);
        made && !dynamic_cast<ControlAccessible *>(made)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

void setControlSelected(QWidget *widget, bool selected)
{
    ControlFacts *facts = factsOf(widget);
    if (!facts || facts->selected == selected) {
        return;
    }
    facts->selected = selected;
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

} // namespace qv
