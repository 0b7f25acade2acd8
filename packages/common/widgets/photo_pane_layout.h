#pragma once

#include <QMargins>
#include <QPixmap>
#include <QWidget>

class QScrollArea;

namespace qv {

// A picture scaled to cover its whole area, centred.
class CoverImage : public QWidget {
    Q_OBJECT

public:
    CoverImage(QPixmap image, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap _image;
};

// The two panes of the screens shown before the app itself (permissions, onboarding): from
// 900 px of width the login photo on the left and the content on the right (0.4 of the
// width, kept within 440 to 560); below that the content alone. The content scrolls when
// the window is too low for it and is stretched to the pane otherwise.
class PhotoPaneLayout : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPhotoMinimumWidth = 900;
    static constexpr const char *kPhotoAsset = ":/assets/images/onboarding_view.png";

    // `photoKey` names the photo's widget; the pane is drawn in the theme's surface colour.
    PhotoPaneLayout(const QString &photoKey, QWidget *parent);

    // The content pane's width in a window `width` wide.
    static int contentPaneWidth(int width);
    // The content's insets inside a pane `paneWidth` wide in a window `height` high.
    static QMargins contentInsets(int paneWidth, int height);

    // Replaces (and deletes, on a later turn) the content shown.
    void setChild(QWidget *child);
    QWidget *child() const { return _child; }
    // Null while hidden.
    CoverImage *photo() const { return _photo->isVisible() ? _photo : nullptr; }
    QWidget *contentPane() const { return _pane; }
    QScrollArea *scrollArea() const { return _scroll; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    CoverImage *_photo;
    QWidget *_pane;
    QScrollArea *_scroll;
    QWidget *_child = nullptr;
};

} // namespace qv
