// A native Wayland text field for the portal tests: one window with one line edit that
// takes the focus. It puts its argument on its own clipboard once it has the focus (a
// focused Wayland client may), and writes to standard output, one line each, "focused"
// once the field has the keyboard focus and "text <what the field holds>" after every
// change, so that a test sees what keystrokes reached it.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QString clipboardText = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("quorvane wayland field"));
    field.resize(400, 40);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("text %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    bool announced = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!announced && field.hasFocus() && field.isActiveWindow()) {
            announced = true;
            if (!clipboardText.isEmpty()) {
                QGuiApplication::clipboard()->setText(clipboardText);
            }
            std::printf("focused\n");
            std::fflush(stdout);
        }
    });
    watch.start(20);
    field.show();
    field.activateWindow();
    return application.exec();
}
