#pragma once

#include <QLabel>
#include <QWidget>

#include <vector>

namespace qv {

// A piece of underlined text that acts on a click, or on Enter or Space once Tab has
// brought the focus to it, with a pointing-hand cursor.
class LinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit LinkLabel(QWidget *parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// The legal footer: the wordmark and one row of four links to the web site's privacy,
// terms, imprint and cookie pages. The row shrinks as a whole when it does not fit, as
// far as the links stay readable, and wraps into centred lines when that is not enough.
// Reads the UrlLauncher from the scope above.
class LegalWidget : public QWidget {
    Q_OBJECT

public:
    explicit LegalWidget(QWidget *parent);

    // Each link's page path, in the row's order.
    static const std::vector<QString> &pagePaths();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    void fitRow();

    QLabel *_wordmark;
    QWidget *_row;
    std::vector<LinkLabel *> _links;
};

} // namespace qv
