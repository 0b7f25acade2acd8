#pragma once

// The desktop's accessibility bus as an assistive program (and so a test that is the
// user) reads it: the elements an application shows, their names, roles and places,
// their actions; and the user's way through quorvane's sign-in and first-run questions
// with it.

#include <QList>
#include <QRect>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDBusConnection;
class QUrl;

// One element of an application on the accessibility bus.
struct UiElement {
    QString service;
    QString path;
    QString name;
    QString description;
    uint role = 0;
    QList<uint> states; // the element's state set, in words of 32 bits
};

class AccessibilityReader {
public:
    AccessibilityReader();
    ~AccessibilityReader();
    AccessibilityReader(const AccessibilityReader &) = delete;
    AccessibilityReader &operator=(const AccessibilityReader &) = delete;

    bool connected() const;

    // The root of process `pid`'s accessible tree, once it is on the bus.
    std::optional<UiElement> application(qint64 pid) const;
    // Every element below `root` that is on screen, depth first.
    std::vector<UiElement> showing(const UiElement &root) const;
    // The first element on screen whose name is `name` (or, with `contains`, holds it).
    std::optional<UiElement> find(const UiElement &root, const QString &name, bool contains = false) const;
    // What shows of the application, for failure messages.
    std::string describe(const UiElement &root) const;
    // Runs the element's first action (a button's press); false when it has none.
    bool press(const UiElement &element) const;
    // The names of the element's actions ("Press", "SetFocus"); none when it has none.
    QStringList actionNames(const UiElement &element) const;
    // Where the element is on the screen.
    QRect extents(const UiElement &element) const;
    // The whole text of the focused element below `root` that has text; none when no
    // such element has the focus.
    std::optional<QString> focusedText(const UiElement &root) const;

private:
    std::optional<QList<QVariant>> call(const QString &service, const QString &path, const QString &interface,
                                        const QString &method, const QList<QVariant> &arguments = {}) const;
    QVariant property(const UiElement &element, const QString &name, const QString &interface) const;
    QList<uint> stateWords(const UiElement &element) const;
    std::vector<UiElement> childrenOf(const UiElement &element) const;

    std::unique_ptr<QDBusConnection> _bus;
};

// What the user's browser does with the login address: devcloud's page carries the
// authorize query as hidden fields; the form goes back with the dev account, and the
// browser follows devcloud's answer to the app's loopback address.
bool signInThroughTheLoginPage(const QUrl &loginAddress);

// Goes through quorvane's first-run questions the way a quick user does: skips what can
// be skipped, ticks the first answer where one is needed (with `clickOnScreen`, since a
// choice's accessible action toggles it without the click the step listens to),
// continues; until an element named `done` shows.
bool onboardUntil(const AccessibilityReader &reader, const UiElement &app, const QString &done,
                  const std::function<void(const UiElement &)> &clickOnScreen, std::chrono::milliseconds limit);
