// Another application for the tests on a private X server: one focused line edit with
// the text and selection given as arguments. It prints "ready" once it has the keyboard
// focus and "text:" plus its text whenever the text changes; it ends when its input closes.

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s TEXT SELECTION-START SELECTION-LENGTH\n", argv[0]);
        return 2;
    }
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("text field"));
    field.setText(arguments.at(1));
    field.setSelection(arguments.at(2).toInt(), arguments.at(3).toInt());
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("text:%s\n", qPrintable(text));
        std::fflush(stdout);
    });
    field.resize(400, 40);
    field.show();
    field.activateWindow();

    QTimer focusCheck;
    QObject::connect(&focusCheck, &QTimer::timeout, [&] {
        if (QGuiApplication::focusWindow() == field.windowHandle() && field.hasFocus()) {
            focusCheck.stop();
            std::printf("ready\n");
            std::fflush(stdout);
        } else {
            field.activateWindow();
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
