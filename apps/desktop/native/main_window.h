#pragma once

#include <QMainWindow>

namespace qv {

// The native window that hosts the main UI instance's root view.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    // The widget the main instance's root view is placed in.
    QWidget *viewHost() const { return _viewHost; }

private:
    QWidget *_viewHost;
};

} // namespace qv
