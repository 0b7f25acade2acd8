#include "packages/common/widgets/accessible_announcements.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QStringList>
#include <QTextDocumentFragment>

namespace qv {

namespace {

const char *const kRoleProperty = "qvAccessibleRole";
const char *const kAlertProperty = "qvAccessibleAlert";

class RoleInterface : public QAccessibleWidget {
public:
    RoleInterface(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text kind) const override
    {
        QString text = QAccessibleWidget::text(kind);
        if (kind != QAccessible::Name || !text.isEmpty()) {
            return text;
        }
        // Without a name of its own it is named by what it says: its text, or the texts
        // of the labels it shows.
        if (const auto *label = qobject_cast<const QLabel *>(widget())) {
            return plainText(label);
        }
        QStringList texts;
        for (const QLabel *label : widget()->findChildren<QLabel *>()) {
            if (label->isVisibleTo(widget()) && !label->text().isEmpty()) {
                texts << plainText(label);
            }
        }
        return texts.join(u' ');
    }

private:
    static QString plainText(const QLabel *label)
    {
        return Qt::mightBeRichText(label->text()) ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                                  : label->text();
    }
};

// Asked before Qt's own widget factory (the last installed is asked first), for every
// class of the object from the most derived one: the first answer counts.
QAccessibleInterface *roleFactory(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid()) {
        return nullptr;
    }
    return new RoleInterface(static_cast<QWidget *>(object), static_cast<QAccessible::Role>(role.toInt()));
}

class AlertAnnouncer : public QObject {
public:
    explicit AlertAnnouncer(QWidget *alert) : QObject(alert) { alert->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            QAccessibleEvent alert(watched, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
        return false;
    }
};

} // namespace

void setAccessibleRole(QWidget *widget, QAccessible::Role role)
{
    // Installing twice keeps one entry.
    QAccessible::installFactory(&roleFactory);
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

void markAsAlert(QWidget *widget)
{
    setAccessibleRole(widget, QAccessible::AlertMessage);
    if (!widget->property(kAlertProperty).toBool()) {
        widget->setProperty(kAlertProperty, true);
        new AlertAnnouncer(widget);
    }
}

} // namespace qv
