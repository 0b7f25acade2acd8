// Another application for the tests on a private X server: one focused line edit with
// the text and selection given as arguments ("--password": a password field), or with
// "--terminal" a terminal-like view that publishes no text; "--clipboard TEXT" puts TEXT
// on the clipboard first; "--print-clipboard" prints "clipboard:" and the clipboard's
// text once it is ready; "--copy-late MS" answers the copy keystroke MS milliseconds late, as
// a busy application does, and prints "copied" then; "--stop-after-copy" has it print
// "stopped" and stop itself (SIGSTOP) once it has taken the clipboard with a copy of its
// field, as an application that hangs just then. It prints "ready" once its field has
// the keyboard focus,
// "text:" plus its text whenever the text changes, and "key:" plus every key combination
// it receives (modifier keys alone are not printed); it ends when its input closes.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <signal.h>
#include <unistd.h>

namespace {

// Prints what reaches the application from the keyboard.
class KeyLog final : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const int code = key->key();
            const bool modifierOnly = code == Qt::Key_Control || code == Qt::Key_Shift || code == Qt::Key_Alt ||
                                      code == Qt::Key_Meta || code == Qt::Key_Super_L || code == Qt::Key_Super_R ||
                                      code == Qt::Key_AltGr || code == Qt::Key_unknown;
            if (!modifierOnly && !key->isAutoRepeat()) {
                const QString combination = QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
                std::printf("key:%s\n", qPrintable(combination));
                std::fflush(stdout);
            }
        }
        return false;
    }
};

// A terminal emulator's screen, as far as accessibility goes: a focusable view with the
// terminal role and no text interface.
class TerminalView final : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

QAccessibleInterface *terminalAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TerminalView") && object && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Terminal);
    }
    return nullptr;
}

// Takes the field's copy keystroke and copies `delay` milliseconds later.
class LateCopy final : public QObject {
public:
    LateCopy(QLineEdit &field, int delay) : _field(field), _delay(delay) {}

    bool eventFilter(QObject *, QEvent *event) override
    {
        if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
            static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
            if (event->type() == QEvent::KeyPress) {
                QTimer::singleShot(_delay, &_field, [this] {
                    _field.copy();
                    std::printf("copied\n");
                    std::fflush(stdout);
                });
            }
            event->accept();
            return true;
        }
        return false;
    }

private:
    QLineEdit &_field;
    int _delay;
};

} // namespace

int main(int argc, char **argv)
{
    QAccessible::installFactory(terminalAccessible);
    QApplication app(argc, argv);
    QStringList arguments = app.arguments();
    const bool terminal = arguments.removeAll(QStringLiteral("--terminal")) > 0;
    const bool password = arguments.removeAll(QStringLiteral("--password")) > 0;
    const bool printClipboard = arguments.removeAll(QStringLiteral("--print-clipboard")) > 0;
    const bool stopAfterCopy = arguments.removeAll(QStringLiteral("--stop-after-copy")) > 0;
    int copyLate = 0;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--copy-late")); at > 0 && at + 1 < arguments.size()) {
        copyLate = arguments.at(at + 1).toInt();
        arguments.remove(at, 2);
    }
    QString clipboardText;
    if (const qsizetype at = arguments.indexOf(QStringLiteral("--clipboard")); at > 0 && at + 1 < arguments.size()) {
        clipboardText = arguments.at(at + 1);
        arguments.remove(at, 2);
    }
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s [--terminal|--password] [--clipboard TEXT] [--print-clipboard] [--copy-late MS] [--stop-after-copy] TEXT SELECTION-START SELECTION-LENGTH\n", argv[0]);
        return 2;
    }
    if (!clipboardText.isEmpty()) {
        QGuiApplication::clipboard()->setText(clipboardText);
    }
    KeyLog keyLog;
    app.installEventFilter(&keyLog);

    QLineEdit field;
    QWidget terminalWindow;
    QWidget *focused = &field;
    QWidget *window = &field;
    if (terminal) {
        auto *terminalView = new TerminalView(&terminalWindow);
        terminalView->setFocusPolicy(Qt::StrongFocus);
        terminalView->resize(400, 40);
        focused = terminalView;
        window = &terminalWindow;
    } else {
        if (password) {
            field.setEchoMode(QLineEdit::Password);
        }
        field.setText(arguments.at(1));
        field.setSelection(arguments.at(2).toInt(), arguments.at(3).toInt());
        QObject::connect(&field, &QLineEdit::textChanged, [](const QString &text) {
            std::printf("text:%s\n", qPrintable(text));
            std::fflush(stdout);
        });
    }
    if (stopAfterCopy) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard && QGuiApplication::clipboard()->ownsClipboard()) {
                std::printf("stopped\n");
                std::fflush(stdout);
                ::raise(SIGSTOP);
            }
        });
    }
    LateCopy lateCopy(field, copyLate);
    if (copyLate > 0) {
        field.installEventFilter(&lateCopy);
    }
    window->setWindowTitle(QStringLiteral("text field"));
    window->resize(400, 40);
    window->show();
    window->activateWindow();
    focused->setFocus();

    QTimer focusCheck;
    QObject::connect(&focusCheck, &QTimer::timeout, [&] {
        if (QGuiApplication::focusWindow() == window->windowHandle() && focused->hasFocus()) {
            focusCheck.stop();
            std::printf("ready\n");
            if (printClipboard) {
                std::printf("clipboard:%s\n", qPrintable(QGuiApplication::clipboard()->text()));
            }
            std::fflush(stdout);
        } else {
            window->activateWindow();
            focused->setFocus();
        }
    });
    focusCheck.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            QCoreApplication::quit();
        }
    });
    return QApplication::exec();
}

#include "x_text_field_main.moc"
