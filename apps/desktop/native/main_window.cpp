#include "main_window.h"

namespace qv {

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , _viewHost(new QWidget(this))
{
    setWindowTitle(QStringLiteral("quorvane"));
    setObjectName(QStringLiteral("MainWindow"));
    _viewHost->setObjectName(QStringLiteral("MainViewHost"));
    setCentralWidget(_viewHost);
    resize(1000, 700);
}

} // namespace qv
