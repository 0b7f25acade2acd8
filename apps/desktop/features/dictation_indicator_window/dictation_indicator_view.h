#pragma once

#include "apps/desktop/features/dictation_indicator_window/amplitude_bars.h"
#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_cubit.h"
#include "apps/desktop/features/dictation_indicator_window/indicator_animation.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;

namespace qv {

class Translations;

// The pill's palette: opaque colours that mark its states.
namespace indicator_colors {
inline const QColor kInk{0x08, 0x08, 0x08};
inline const QColor kStartingInk{0x29, 0x29, 0x29};
inline const QColor kOutline{0x4A, 0x4A, 0x4A};
inline const QColor kRecordingOutline{0xB8, 0xB8, 0xB8};
inline const QColor kLight{0xF4, 0xF4, 0xF4};
inline const QColor kMuted{0xB8, 0xB8, 0xB8};
inline const QColor kRays{0xC8, 0xC8, 0xC8};
inline const QColor kButton{0x38, 0x38, 0x38};
inline const QColor kFailure{0xF8, 0x71, 0x71};
inline const QColor kGrey{0x7A, 0x7A, 0x7A};
inline const QColor kCopy{0x6E, 0x6E, 0x6E};
inline const QColor kCopyHovered{0x8A, 0x8A, 0x8A};
} // namespace indicator_colors

// What the pill's buttons and its area report do; the state holder's operations.
struct DictationIndicatorActions {
    std::function<void()> onStart;
    std::function<void()> onCancel;
    std::function<void()> onFinish;
    std::function<void(const QString &)> onCopy;
    std::function<void()> onDismiss;
    std::function<void(QRectF)> onClickableAreaChanged;
};

// The pill's look, from the dictation status.
enum class DictationPill { ready, starting, recording };
DictationPill dictationPillOf(DictationStatus status);

// What the indicator tells a screen reader in `state`, in the catalogue's language: the
// notice it shows, the silence warning, recording (hands-free when locked), processing,
// a failure or ready; nothing while it shows nothing.
QString dictationStatusText(const DictationIndicatorState &state, const Translations &texts);

// Size, spacing and colours of the pill in one state; they ease together.
struct PillLook {
    double width = 83;
    double height = 24;
    double padding = 12;
    double outlineWidth = 1;
    QColor background = indicator_colors::kInk;
    QColor outline = indicator_colors::kOutline;

    static PillLook of(DictationPill pill, bool hovered, bool locked);
    friend bool operator==(const PillLook &, const PillLook &) = default;
};
PillLook lerp(const PillLook &a, const PillLook &b, double t);

// Takes clicks only inside itself, and only while interactive: reports its own box in
// window coordinates (or the zero rectangle) whenever that changed, on a later turn.
class ClickableArea : public QWidget {
    Q_OBJECT
public:
    ClickableArea(std::function<void(QRectF)> onClickableAreaChanged, QWidget *parent = nullptr);

    void setInteractive(bool interactive);
    bool interactive() const { return _interactive; }
    std::optional<QRectF> lastReportedArea() const { return _lastReportedArea; }
    // Measures the area and schedules a report when it changed.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void(QRectF)> _onClickableAreaChanged;
    bool _interactive = false;
    std::optional<QRectF> _lastReportedArea;
};

// A 20 px round button with a 12 px icon: the pill's cancel and finish, the notice's dismiss.
class IndicatorRoundButton : public QWidget {
    Q_OBJECT
public:
    enum class Kind { cancel, finish, dismiss };
    IndicatorRoundButton(Kind kind, std::function<void()> onTap, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Kind _kind;
    std::function<void()> _onTap;
    bool _pressed = false;
};

// "Copy": runs its action and says "Copied" for 1500 ms after each tap.
class CopyButton : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kConfirmation{1500};

    CopyButton(Clock &clock, std::function<void()> onTap, QWidget *parent = nullptr);

    bool confirming() const { return _timer.isActive(); }
    bool hovered() const { return _hovered; }
    QString label() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // Runs the action and shows the confirmation, for a click and a screen reader's press.
    void tap();

    Clock &_clock;
    std::function<void()> _onTap;
    bool _hovered = false;
    bool _pressed = false;
    Timer _timer;
    Animated<QColor> _background;
};

// The pill itself: wordmark or microphone when ready, the spinner when starting, the
// level bars (with cancel and finish when locked) when recording.
class DictationPillView : public QWidget {
    Q_OBJECT
public:
    DictationPillView(Clock &clock, const DictationIndicatorActions &actions, std::function<void()> onResized,
                      QWidget *parent = nullptr);

    void setState(const DictationIndicatorState &state);
    DictationPill pill() const { return _pill; }
    const PillLook &look() const { return _look.value(); }
    const AmplitudeBarsPainter &bars() const { return _bars; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void frame();
    void placeButtons();
    void paintContent(QPainter &painter, const QRectF &box, const PillLook &look);

    Clock &_clock;
    std::function<void()> _onStart;
    std::function<void()> _onResized;
    DictationPill _pill = DictationPill::ready;
    bool _hovered = false;
    bool _locked = false;
    // Whether a state was shown yet (the first one sets everything).
    bool _stateShown = false;
    Animated<PillLook> _look;
    Animated<double> _readyOpacity;
    Animated<double> _startingOpacity;
    Animated<double> _recordingOpacity;
    Animated<double> _microphoneOpacity;
    AmplitudeBarsPainter _bars;
    std::unique_ptr<RaysPainter> _rays;
    IndicatorRoundButton *_cancel;
    IndicatorRoundButton *_finish;
};

// Circles beside the pill, one per dictation still finalizing (a spinner) or failed (a red cross).
class DotsPile : public QWidget {
    Q_OBJECT
public:
    DotsPile(Clock &clock, QWidget *parent = nullptr);
    void setCounts(int finalizing, int failed);
    int count() const { return _finalizing + _failed; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Clock &_clock;
    int _finalizing = 0;
    int _failed = 0;
    // One per finalizing circle, by index, so each keeps turning across updates.
    std::vector<std::unique_ptr<RaysPainter>> _spinners;
};

// The notice shown in place of the pill; an alert named with its message.
class NoticeCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;

    NoticeCard(Clock &clock, const DictationIndicatorActions &actions, QWidget *parent = nullptr);
    void setNotification(const DictationNotification &notification);
    QString message() const;
    QColor messageColor() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void(const QString &)> _onCopy;
    DictationNotification _notification;
    QWidget *_messageText;
    QScrollArea *_textBox;
    QLabel *_text;
    CopyButton *_copy;
};

// "No sound from the microphone", above the pill; an alert named with its text.
class SilenceWarning : public QWidget {
    Q_OBJECT
public:
    SilenceWarning(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Everything the indicator draws for one state. Covers the whole window and places its
// column (the silence warning over the pill or the notice) at the docking edge, or with
// its top-left corner at a given point while the pill is dragged. On the accessibility
// bus it is a status whose name says the state; each change of it is reported there.
class DictationIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMargin = 12;
    static constexpr double kDotsGap = 6;
    static constexpr int kWarningGap = 6;
    // The pill and a notice cross-fade, and the silence warning fades in and out, over this.
    static constexpr std::chrono::milliseconds kCrossFade{220};

    DictationIndicator(Clock &clock, DictationIndicatorActions actions, QWidget *parent = nullptr);

    void setIndicatorState(const DictationIndicatorState &state);
    // Docked at the state's location (none) or with the column's top-left at `topLeft`.
    void setTopLeft(std::optional<QPointF> topLeft);

    // The column's rectangle in this view.
    QRectF columnRect() const { return _column; }
    ClickableArea *box() const { return _box; }
    DictationPillView *pill() const { return _pill; }
    NoticeCard *notice() const { return _notice; }
    SilenceWarning *silenceWarning() const { return _warning; }
    DotsPile *dots() const { return _dots; }
    // Whether the box takes clicks.
    bool interactive() const { return _box->interactive(); }
    // How opaque the pill (with its dots), the notice and the silence warning are drawn
    // now: 0 hidden, 1 fully there, in between while they fade.
    double pillOpacity() const { return _pillOpacity.value(); }
    double noticeOpacity() const { return _noticeOpacity.value(); }
    double warningOpacity() const { return _warningOpacity.value(); }

    void relayout();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Shows each layer at its opacity (gone at 0), the one fading out passing clicks by.
    void showLayers();
    void announceStatus();

    DictationIndicatorActions _actions;
    DictationIndicatorState _state;
    // Whether the last state was drawn at all: what follows nothing appears at once.
    bool _drawn = false;
    Animated<double> _pillOpacity;
    Animated<double> _noticeOpacity;
    Animated<double> _warningOpacity;
    std::optional<QPointF> _topLeft;
    QRectF _column;
    ClickableArea *_box;
    DictationPillView *_pill;
    NoticeCard *_notice;
    SilenceWarning *_warning;
    DotsPile *_dots;
};

// The wordmark's font: the theme's large display style at 0.65, made smaller where
// `width` is too narrow for it.
QFont wordmarkFont(const QWidget *context, std::optional<double> width = std::nullopt);
inline const QString kWordmark = QStringLiteral("quorvane.");

} // namespace qv
