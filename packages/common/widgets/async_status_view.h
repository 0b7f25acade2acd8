#pragma once

#include "runtime/async/async_command_status.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qv {

class CircularProgressIndicator;

// Stands in for a page while its data loads or after loading failed: a spinner while
// initial or running, the content once completed, and on error an error icon, the
// message (or the internet hint when there is none) and, with a retry action, a button.
class AsyncStatusView : public QWidget {
    Q_OBJECT

public:
    // `child` is the content; the view takes it over. Place the view in its tree
    // (`parent`) before it shows texts.
    AsyncStatusView(QWidget *child, QWidget *parent);

    void setStatus(AsyncCommandStatus status, std::optional<QString> errorMessage = std::nullopt,
                   std::function<void()> onRetry = {});
    AsyncCommandStatus status() const { return _status; }

private:
    void render();
    void showPage(QWidget *page);

    AsyncCommandStatus _status = AsyncCommandStatus::initial;
    std::optional<QString> _errorMessage;
    std::function<void()> _onRetry;
    QVBoxLayout *_pages;
    QWidget *_loading;
    QWidget *_child;
    QWidget *_error;
    QLabel *_errorIcon;
    QLabel *_message;
    QPushButton *_retry;
};

} // namespace qv
