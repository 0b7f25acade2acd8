#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_view.h"

#include "packages/common/widgets/accessible_announcements.h"
#include "packages/common/widgets/accessible_control.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

using namespace indicator_colors;
using namespace std::chrono_literals;

constexpr auto kPillEasing = 220ms;
constexpr auto kCopyEasing = 120ms;
constexpr double kPillRadius = 18;
constexpr double kCardRadius = 24;
constexpr int kCardPadding = 16;

double linear(double t)
{
    return t;
}

QFont smallFont(const QWidget *context)
{
    TextStyle style = themeOf(context).typography[TextSlot::bodySmall];
    return style.copyWith(style.size * 0.85, std::nullopt).font();
}

// One line, right-aligned: cut with an ellipsis, or, when `wraps`, broken over as many
// lines as the text needs and then left-aligned.
class ElidedText : public QWidget {
public:
    ElidedText(std::function<QString()> text, std::function<QColor()> color, QWidget *parent, bool wraps = false)
        : QWidget(parent), _text(std::move(text)), _color(std::move(color)), _wraps(wraps)
    {
        QFont font = smallFont(this);
        // Notices give commands to type: the font's ligatures would join their "--".
        font.setStyleStrategy(QFont::PreferNoShaping);
        setFont(font);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {0, fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The height the text takes at `width`: one line unless it wraps and needs more.
    int heightAt(int width) const
    {
        if (!_wraps || oneLine(width)) {
            return fontMetrics().height();
        }
        return fontMetrics().boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), Qt::TextWordWrap, _text()).height();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(_color());
        if (_wraps && !oneLine(width())) {
            painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, _text());
            return;
        }
        const QString shown = fontMetrics().elidedText(_text(), Qt::ElideRight, width());
        painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shown);
    }

private:
    bool oneLine(int width) const { return fontMetrics().horizontalAdvance(_text()) <= width; }

    std::function<QString()> _text;
    std::function<QColor()> _color;
    bool _wraps;
};

// The wordmark as a view of its own (the notice's first row).
class Wordmark : public QWidget {
public:
    explicit Wordmark(QWidget *parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(wordmarkFont(this));
        return {metrics.horizontalAdvance(kWordmark) + 1, metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(wordmarkFont(this));
        painter.setPen(kLight);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, kWordmark);
    }
};

void paintCard(QWidget *card, QRectF box)
{
    QPainter painter(card);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kOutline, 1));
    painter.setBrush(kInk);
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
}

void paintIcon(QPainter &painter, IconName name, const QColor &color, QPointF centre, int size, double opacity = 1.0)
{
    // Sharp also where the pill is drawn scaled (screens of a higher pixel ratio, pictures).
    const QPixmap pixmap = iconPixmap(name, color, size, std::max(3.0, painter.device()->devicePixelRatioF()));
    painter.save();
    painter.setOpacity(painter.opacity() * opacity);
    painter.drawPixmap(QRectF(centre.x() - size / 2.0, centre.y() - size / 2.0, size, size), pixmap, pixmap.rect());
    painter.restore();
}

// Draws `widget` with its children at `opacity`: through an opacity effect while it is
// partly transparent, directly when opaque, not at all at 0.
void showAtOpacity(QWidget *widget, double opacity)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(widget->graphicsEffect());
    if (!effect && opacity < 1) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    if (effect) {
        effect->setOpacity(opacity);
        effect->setEnabled(opacity < 1);
    }
    widget->setVisible(opacity > 0);
}

} // namespace

QFont wordmarkFont(const QWidget *context, std::optional<double> width)
{
    const TextStyle display = themeOf(context).typography[TextSlot::displayLarge];
    QFont font = display.copyWith(display.size * 0.65, std::nullopt).font();
    if (width) {
        // Shrinks (never grows) until the wordmark fits.
        while (font.pixelSize() > 6 && QFontMetrics(font).horizontalAdvance(kWordmark) > *width) {
            font.setPixelSize(font.pixelSize() - 1);
        }
    }
    return font;
}

DictationPill dictationPillOf(DictationStatus status)
{
    switch (status) {
    case DictationStatus::starting:
        return DictationPill::starting;
    case DictationStatus::recording:
        return DictationPill::recording;
    default:
        return DictationPill::ready;
    }
}

QString dictationStatusText(const DictationIndicatorState &state, const Translations &texts)
{
    const DictationSnapshot &snapshot = state.snapshot;
    if (snapshot.status == DictationStatus::unavailable) {
        return {};
    }
    const auto &dictation = texts.desktop().dictation();
    if (const std::optional<DictationNotification> notification = state.shownNotification()) {
        return notification->message.value_or(dictation.failed());
    }
    if (dictationPillOf(snapshot.status) != DictationPill::ready) {
        // Starting already takes the user's words: it is said as recording, once.
        if (snapshot.microphoneSilent) {
            return dictation.silent();
        }
        return snapshot.locked ? dictation.recordingHandsFree() : dictation.recording();
    }
    if (snapshot.finalizingCount > 0) {
        return dictation.processing();
    }
    if (snapshot.failedCount > 0) {
        return dictation.failed();
    }
    return dictation.ready();
}

PillLook PillLook::of(DictationPill pill, bool hovered, bool locked)
{
    PillLook look;
    switch (pill) {
    case DictationPill::ready:
        look.height = hovered ? 36 : 24;
        break;
    case DictationPill::starting:
        look.height = 36;
        look.background = kStartingInk;
        break;
    case DictationPill::recording:
        look.height = 36;
        look.width = locked ? 127 : 83;
        look.padding = locked ? 8 : 12;
        look.outlineWidth = 2;
        look.outline = kRecordingOutline;
        break;
    }
    return look;
}

PillLook lerp(const PillLook &a, const PillLook &b, double t)
{
    return {lerp(a.width, b.width, t),
            lerp(a.height, b.height, t),
            lerp(a.padding, b.padding, t),
            lerp(a.outlineWidth, b.outlineWidth, t),
            lerp(a.background, b.background, t),
            lerp(a.outline, b.outline, t)};
}

// ---- ClickableArea ----

ClickableArea::ClickableArea(std::function<void(QRectF)> onClickableAreaChanged, QWidget *parent)
    : QWidget(parent)
    , _onClickableAreaChanged(std::move(onClickableAreaChanged))
{
    setObjectName(QStringLiteral("ClickableArea"));
}

void ClickableArea::setInteractive(bool interactive)
{
    if (_interactive == interactive) {
        return;
    }
    _interactive = interactive;
    update();
    refresh();
}

void ClickableArea::refresh()
{
    const QWidget *top = window();
    const QRectF area = _interactive && top ? QRectF(QPointF(mapTo(top, QPoint(0, 0))), QSizeF(size())) : QRectF();
    if (_lastReportedArea && *_lastReportedArea == area) {
        return;
    }
    _lastReportedArea = area;
    // Never while painting: the report goes out on a later turn.
    QTimer::singleShot(0, this, [callback = _onClickableAreaChanged, area] {
        if (callback) {
            callback(area);
        }
    });
}

void ClickableArea::paintEvent(QPaintEvent *)
{
    refresh();
}

// ---- IndicatorRoundButton ----

IndicatorRoundButton::IndicatorRoundButton(Kind kind, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
    , _kind(kind)
    , _onTap(std::move(onTap))
{
    setFixedSize(20, 20);
    setCursor(Qt::PointingHandCursor);
    switch (kind) {
    case Kind::cancel:
        setObjectName(QStringLiteral("dictation-cancel"));
        break;
    case Kind::finish:
        setObjectName(QStringLiteral("dictation-finish"));
        break;
    case Kind::dismiss:
        setObjectName(QStringLiteral("dictation-dismiss"));
        break;
    }
    // The pill takes no keyboard focus (it would take it from the field being dictated
    // into); screen readers press its buttons through their action, by what they do.
    describeControl(
        this, ControlRole::button,
        [this] {
            if (_onTap) {
                const std::function<void()> tap = _onTap;
                tap();
            }
        },
        [this] {
            const Translations *t = textsOrNone(this);
            if (!t) {
                return QString();
            }
            const auto &names = t->desktop().controls();
            return _kind == Kind::cancel ? names.cancelDictation()
                : _kind == Kind::finish  ? names.finishDictation()
                                         : names.dismissNotice();
        });
}

void IndicatorRoundButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(0.5, 0.5, 19, 19);
    if (_kind == Kind::dismiss) {
        painter.setPen(QPen(kMuted, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle);
        paintIcon(painter, IconName::close, kLight, circle.center(), 12);
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(kButton);
    painter.drawEllipse(QRectF(0, 0, 20, 20));
    paintIcon(painter, _kind == Kind::cancel ? IconName::close : IconName::check, kMuted, QPointF(10, 10), 12);
}

void IndicatorRoundButton::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton;
}

void IndicatorRoundButton::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tapped = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    if (tapped && _onTap) {
        _onTap();
    }
}

// ---- CopyButton ----

CopyButton::CopyButton(Clock &clock, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
    , _clock(clock)
    , _onTap(std::move(onTap))
    , _background(clock, kCopyEasing, &linear, kCopy, [this] { update(); })
{
    setObjectName(QStringLiteral("dictation-copy"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    describeControl(this, ControlRole::button, [this] { tap(); }, [this] { return label(); });
}

QString CopyButton::label() const
{
    const Translations *t = textsOrNone(this);
    if (!t) {
        return {};
    }
    return confirming() ? t->desktop().dictation().copied() : t->desktop().dictation().copyButton();
}

QSize CopyButton::sizeHint() const
{
    const QFontMetrics metrics(smallFont(this));
    int width = metrics.horizontalAdvance(label()) + 20;
    if (confirming()) {
        width += 12 + 4;
    }
    return {width, metrics.height() + 6};
}

void CopyButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_background.value());
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
    painter.setFont(smallFont(this));
    painter.setPen(kLight);
    QRectF content = QRectF(rect()).adjusted(10, 3, -10, -3);
    if (confirming()) {
        paintIcon(painter, IconName::check, kLight, QPointF(content.left() + 6, content.center().y()), 12);
        content.setLeft(content.left() + 16);
    }
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, label());
}

void CopyButton::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton;
}

void CopyButton::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tapped = _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    if (tapped) {
        tap();
    }
}

void CopyButton::tap()
{
    if (_onTap) {
        _onTap();
    }
    _timer.cancel();
    _timer = _clock.oneShot(kConfirmation, [this] {
        updateGeometry();
        update();
    });
    updateGeometry();
    update();
}

void CopyButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    _background.animateTo(kCopyHovered);
}

void CopyButton::leaveEvent(QEvent *)
{
    _hovered = false;
    _background.animateTo(kCopy);
}

// ---- DictationPillView ----

DictationPillView::DictationPillView(Clock &clock, const DictationIndicatorActions &actions,
                                     std::function<void()> onResized, QWidget *parent)
    : QWidget(parent)
    , _clock(clock)
    , _onStart(actions.onStart)
    , _onResized(std::move(onResized))
    , _look(clock, kPillEasing, &easeOutCubic, PillLook::of(DictationPill::ready, false, false), [this] { frame(); })
    , _readyOpacity(clock, kPillEasing, &linear, 1.0, [this] { update(); })
    , _startingOpacity(clock, kPillEasing, &linear, 0.0, [this] { frame(); })
    , _recordingOpacity(clock, kPillEasing, &linear, 0.0, [this] { update(); })
    , _microphoneOpacity(clock, kPillEasing, &linear, 0.0, [this] { update(); })
    , _bars(clock,
            [this] {
                // A bars frame changes nothing outside the bars (plus a pixel of antialiasing).
                const PillLook &look = _look.value();
                const QSizeF bars(AmplitudeBarsPainter::kSize);
                const QRectF shown(QPointF(look.width / 2 - bars.width() / 2, look.height / 2 - bars.height() / 2), bars);
                update(shown.toAlignedRect().adjusted(-1, -1, 1, 1));
            })
    , _cancel(new IndicatorRoundButton(IndicatorRoundButton::Kind::cancel, actions.onCancel, this))
    , _finish(new IndicatorRoundButton(IndicatorRoundButton::Kind::finish, actions.onFinish, this))
{
    setObjectName(QStringLiteral("DictationPill"));
    _cancel->hide();
    _finish->hide();
    const PillLook &look = _look.value();
    setFixedSize(static_cast<int>(std::ceil(look.width)), static_cast<int>(std::ceil(look.height)));
}

void DictationPillView::setState(const DictationIndicatorState &state)
{
    const DictationPill pill = dictationPillOf(state.snapshot.status);
    // Most states differ from the last one only in their levels: the bars repaint
    // themselves, the rest of the pill stays as it is.
    const bool levelsOnly = _stateShown && pill == _pill && state.hovered == _hovered && state.snapshot.locked == _locked;
    _bars.setAmplitudes(state.snapshot.amplitudes);
    if (levelsOnly) {
        return;
    }
    _stateShown = true;
    _pill = pill;
    _hovered = state.hovered;
    _locked = state.snapshot.locked;
    _look.animateTo(PillLook::of(_pill, _hovered, _locked));
    _readyOpacity.animateTo(_pill == DictationPill::ready ? 1.0 : 0.0);
    _startingOpacity.animateTo(_pill == DictationPill::starting ? 1.0 : 0.0);
    _recordingOpacity.animateTo(_pill == DictationPill::recording ? 1.0 : 0.0);
    _microphoneOpacity.animateTo(_hovered ? 1.0 : 0.0);
    if (_pill == DictationPill::starting && !_rays) {
        _rays = std::make_unique<RaysPainter>(_clock, [this] { update(); });
    }
    const bool buttons = _pill == DictationPill::recording && _locked;
    _cancel->setVisible(buttons);
    _finish->setVisible(buttons);
    setCursor(_pill == DictationPill::ready && _hovered ? Qt::PointingHandCursor : Qt::ArrowCursor);
    frame();
}

void DictationPillView::frame()
{
    // The spinner goes once it has faded out.
    if (_rays && _pill != DictationPill::starting && !_startingOpacity.isRunning()) {
        _rays.reset();
    }
    const PillLook &look = _look.value();
    const QSize size(static_cast<int>(std::ceil(look.width)), static_cast<int>(std::ceil(look.height)));
    if (size != this->size()) {
        setFixedSize(size);
        if (_onResized) {
            _onResized();
        }
    }
    placeButtons();
    update();
}

void DictationPillView::placeButtons()
{
    const PillLook &look = _look.value();
    const int y = static_cast<int>(std::round((look.height - 20) / 2));
    _cancel->move(static_cast<int>(std::round(look.padding)), y);
    _finish->move(static_cast<int>(std::round(look.width - look.padding - 20)), y);
}

namespace {

// Whether `area` lies wholly inside the pill's fill, clear of the outline and of the
// antialiased edge: there the pill is its plain background colour.
bool pillInteriorHolds(const QRectF &box, double radius, double outlineWidth, const QRectF &area)
{
    const double inset = outlineWidth + 1;
    const QRectF inner = box.adjusted(inset, inset, -inset, -inset);
    const double r = std::max(0.0, radius - inset);
    if (!inner.contains(area)) {
        return false;
    }
    // The inner shape is convex: it holds the rectangle when it holds its corners.
    const QRectF core = inner.adjusted(r, r, -r, -r);
    for (const QPointF corner : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()}) {
        const double dx = corner.x() - std::clamp(corner.x(), core.left(), std::max(core.left(), core.right()));
        const double dy = corner.y() - std::clamp(corner.y(), core.top(), std::max(core.top(), core.bottom()));
        if (dx * dx + dy * dy > r * r) {
            return false;
        }
    }
    return true;
}

} // namespace

void DictationPillView::paintEvent(QPaintEvent *event)
{
    const PillLook &look = _look.value();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, look.width, look.height);
    const double radius = std::min(kPillRadius, look.height / 2);
    // A level frame repaints only the bars, well inside the pill: the outline and the
    // rounded clip do not reach there, so the frame skips both (the same pixels).
    const QRect dirty = event->region().boundingRect();
    if (pillInteriorHolds(box, radius, look.outlineWidth, dirty)) {
        painter.fillRect(dirty, look.background);
        paintContent(painter, box, look);
        return;
    }
    QPainterPath outline;
    outline.addRoundedRect(box, radius, radius);
    painter.setClipPath(outline);
    painter.fillPath(outline, look.background);
    paintContent(painter, box, look);
    painter.setClipping(false);
    painter.setPen(QPen(look.outline, look.outlineWidth));
    painter.setBrush(Qt::NoBrush);
    const double inset = look.outlineWidth / 2;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), radius - inset, radius - inset);
}

void DictationPillView::paintContent(QPainter &painter, const QRectF &box, const PillLook &look)
{
    const QRectF content = box.adjusted(look.padding, 0, -look.padding, 0);
    const QPointF centre = box.center();
    if (_readyOpacity.value() > 0) {
        painter.save();
        painter.setOpacity(_readyOpacity.value() * (1.0 - _microphoneOpacity.value()));
        painter.setFont(wordmarkFont(this, content.width()));
        painter.setPen(kLight);
        painter.drawText(content, Qt::AlignCenter, kWordmark);
        painter.restore();
        paintIcon(painter, IconName::microphone, kLight, centre, 18, _readyOpacity.value() * _microphoneOpacity.value());
    }
    if (_rays && _startingOpacity.value() > 0) {
        painter.save();
        painter.setOpacity(_startingOpacity.value());
        _rays->paint(painter, centre, kRays);
        painter.restore();
    }
    if (_recordingOpacity.value() > 0) {
        painter.save();
        painter.setOpacity(_recordingOpacity.value());
        const QSizeF bars(AmplitudeBarsPainter::kSize);
        _bars.paint(painter, QPointF(centre.x() - bars.width() / 2, centre.y() - bars.height() / 2));
        painter.restore();
    }
}

void DictationPillView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
        return;
    }
    if (_pill == DictationPill::ready && _hovered && _onStart) {
        _onStart();
    }
}

// ---- DotsPile ----

DotsPile::DotsPile(Clock &clock, QWidget *parent)
    : QWidget(parent)
    , _clock(clock)
{
    setObjectName(QStringLiteral("DictationDots"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DotsPile::setCounts(int finalizing, int failed)
{
    _finalizing = std::max(0, finalizing);
    _failed = std::max(0, failed);
    while (static_cast<int>(_spinners.size()) > _finalizing) {
        _spinners.pop_back();
    }
    while (static_cast<int>(_spinners.size()) < _finalizing) {
        _spinners.push_back(std::make_unique<RaysPainter>(_clock, [this] { update(); }));
    }
    const int n = count();
    setFixedSize(n > 0 ? 20 + n - 1 : 0, n > 0 ? 20 : 0);
    update();
}

void DotsPile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count(); ++i) {
        const QRectF circle(i, 0, 20, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kButton);
        painter.drawEllipse(circle);
        if (i < _finalizing) {
            _spinners[i]->paint(painter, circle.center(), kRays);
        } else {
            paintIcon(painter, IconName::close, kFailure, circle.center(), 12);
        }
    }
}

// ---- NoticeCard ----

NoticeCard::NoticeCard(Clock &clock, const DictationIndicatorActions &actions, QWidget *parent)
    : QWidget(parent)
    , _onCopy(actions.onCopy)
{
    setObjectName(QStringLiteral("DictationNotice"));
    markAsAlert(this);
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    column->setSpacing(12);
    column->setSizeConstraint(QLayout::SetMinimumSize);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new Wordmark(this), 0, Qt::AlignVCenter);
    // A notice's message is read whole: it takes more lines rather than lose its end.
    _messageText = new ElidedText([this] { return message(); }, [this] { return messageColor(); }, this, true);
    _messageText->setObjectName(QStringLiteral("DictationNoticeMessage"));
    row->addWidget(_messageText, 1, Qt::AlignVCenter);
    row->addWidget(new IndicatorRoundButton(IndicatorRoundButton::Kind::dismiss, actions.onDismiss, this), 0,
                   Qt::AlignVCenter);
    column->addLayout(row);

    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("DictationNoticeText"));
    _text->setWordWrap(true);
    _text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _text->setFont(smallFont(this));
    _text->setStyleSheet(QStringLiteral("color: #B8B8B8; background: transparent;"));
    _text->setContentsMargins(0, 0, 10, 0);
    _textBox = new QScrollArea(this);
    _textBox->setObjectName(QStringLiteral("DictationNoticeTextBox"));
    _textBox->setWidget(_text);
    _textBox->setWidgetResizable(true);
    _textBox->setFrameShape(QFrame::NoFrame);
    _textBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The thumb stays in view whenever there is something to scroll, and only then.
    _textBox->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _textBox->setMaximumHeight(72);
    // No stop of its own: the pill's window never takes the keyboard (screen readers read
    // the words as the text inside).
    _textBox->setFocusPolicy(Qt::NoFocus);
    _textBox->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { width: 3px; background: transparent; margin: 0; }"
        "QScrollBar::handle:vertical { background: #6E6E6E; border-radius: 1px; min-height: 12px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    column->addWidget(_textBox);

    _copy = new CopyButton(clock, [this] {
        if (_onCopy && _notification.text) {
            _onCopy(*_notification.text);
        }
    }, this);
    column->addWidget(_copy, 0, Qt::AlignRight);
}

void NoticeCard::setNotification(const DictationNotification &notification)
{
    _notification = notification;
    const bool hasText = notification.text.has_value();
    _text->setText(notification.text.value_or(QString()));
    // As tall as the text, up to 72 px; beyond that it scrolls.
    _text->setFixedWidth(kWidth - 2 * kCardPadding - 3);
    _textBox->setFixedHeight(std::min(72, _text->heightForWidth(_text->width()) + 2));
    _textBox->setVisible(hasText);
    _copy->setVisible(hasText);
    // Drawn by hand, so a screen reader learns what it says from its name; the card, an
    // alert, says the same.
    _messageText->setAccessibleName(message());
    if (accessibleName() != message()) {
        setAccessibleName(message());
    }
    // The card's width is fixed, so the message's width is known once laid out: its
    // height follows from that.
    layout()->activate();
    _messageText->setFixedHeight(static_cast<ElidedText *>(_messageText)->heightAt(_messageText->width()));
    _messageText->update();
    layout()->activate();
    adjustSize();
}

QString NoticeCard::message() const
{
    if (_notification.message) {
        return *_notification.message;
    }
    const Translations *t = textsOrNone(this);
    return t ? t->desktop().dictation().failed() : QString();
}

QColor NoticeCard::messageColor() const
{
    return _notification.severity == DictationNotificationSeverity::error ? kFailure : kGrey;
}

void NoticeCard::paintEvent(QPaintEvent *)
{
    paintCard(this, QRectF(rect()));
}

// ---- SilenceWarning ----

SilenceWarning::SilenceWarning(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("DictationSilenceWarning"));
    markAsAlert(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedWidth(NoticeCard::kWidth);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    row->setSpacing(8);
    row->addWidget(new Wordmark(this), 0, Qt::AlignVCenter);
    row->addWidget(new ElidedText(
                       [this] {
                           const Translations *t = textsOrNone(this);
                           return t ? t->desktop().dictation().silent() : QString();
                       },
                       [] { return kGrey; }, this),
                   1, Qt::AlignVCenter);
    setFixedHeight(row->sizeHint().height());
}

void SilenceWarning::paintEvent(QPaintEvent *)
{
    paintCard(this, QRectF(rect()));
}

// ---- DictationIndicator ----

DictationIndicator::DictationIndicator(Clock &clock, DictationIndicatorActions actions, QWidget *parent)
    : QWidget(parent)
    , _actions(std::move(actions))
    , _pillOpacity(clock, kCrossFade, &linear, 0.0, [this] { showLayers(); })
    , _noticeOpacity(clock, kCrossFade, &linear, 0.0, [this] { showLayers(); })
    , _warningOpacity(clock, kCrossFade, &linear, 0.0, [this] { showLayers(); })
{
    setObjectName(QStringLiteral("DictationIndicator"));
    setAccessibleRole(this, QAccessible::StatusBar);
    _warning = new SilenceWarning(this);
    _dots = new DotsPile(clock, this);
    _box = new ClickableArea(_actions.onClickableAreaChanged, this);
    _pill = new DictationPillView(clock, _actions, [this] { relayout(); }, _box);
    _notice = new NoticeCard(clock, _actions, _box);
    _notice->hide();
    _warning->hide();
    setIndicatorState(_state);
}

void DictationIndicator::setIndicatorState(const DictationIndicatorState &state)
{
    _state = state;
    const DictationSnapshot &snapshot = state.snapshot;
    if (snapshot.status == DictationStatus::unavailable) {
        _drawn = false;
        _pillOpacity.jumpTo(0);
        _noticeOpacity.jumpTo(0);
        _warningOpacity.jumpTo(0);
        _box->setInteractive(false);
        showLayers();
        announceStatus();
        return;
    }
    // The warning is an alert named with its text, in the language of the moment, before it shows.
    if (const Translations *texts = textsOrNone(this); texts && _warning->accessibleName() != texts->desktop().dictation().silent()) {
        _warning->setAccessibleName(texts->desktop().dictation().silent());
    }
    const std::optional<DictationNotification> notification = state.shownNotification();
    const DictationPill pill = dictationPillOf(snapshot.status);
    bool interactive = notification.has_value() || snapshot.status == DictationStatus::initial;
    if (snapshot.status == DictationStatus::recording) {
        interactive = snapshot.locked;
    }
    _pill->setState(state);
    // A notice on its way out keeps what it said.
    if (notification) {
        _notice->setNotification(*notification);
    }
    _dots->setCounts(snapshot.finalizingCount, snapshot.failedCount);
    const double pillShown = notification ? 0 : 1;
    const double noticeShown = notification ? 1 : 0;
    const double warningShown = snapshot.microphoneSilent && pill != DictationPill::ready ? 1 : 0;
    if (_drawn) {
        _pillOpacity.animateTo(pillShown);
        _noticeOpacity.animateTo(noticeShown);
        _warningOpacity.animateTo(warningShown);
    } else {
        _pillOpacity.jumpTo(pillShown);
        _noticeOpacity.jumpTo(noticeShown);
        _warningOpacity.jumpTo(warningShown);
        _drawn = true;
    }
    _box->setInteractive(interactive);
    showLayers();
    announceStatus();
}

void DictationIndicator::announceStatus()
{
    // Most states bring new levels only: the name stays, and nothing is reported.
    const Translations *texts = textsOrNone(this);
    const QString status = texts ? dictationStatusText(_state, *texts) : QString();
    if (status != accessibleName()) {
        setAccessibleName(status);
    }
}

void DictationIndicator::showLayers()
{
    const bool noticeComing = _noticeOpacity.target() > 0;
    showAtOpacity(_pill, _pillOpacity.value());
    showAtOpacity(_dots, _dots->count() > 0 ? _pillOpacity.value() : 0);
    showAtOpacity(_notice, _noticeOpacity.value());
    showAtOpacity(_warning, _warningOpacity.value());
    // The layer on its way in lies on top and takes the clicks.
    _pill->setAttribute(Qt::WA_TransparentForMouseEvents, noticeComing);
    _notice->setAttribute(Qt::WA_TransparentForMouseEvents, !noticeComing);
    (noticeComing ? static_cast<QWidget *>(_notice) : _pill)->raise();
    relayout();
}

void DictationIndicator::setTopLeft(std::optional<QPointF> topLeft)
{
    _topLeft = topLeft;
    relayout();
}

void DictationIndicator::resizeEvent(QResizeEvent *)
{
    relayout();
}

void DictationIndicator::relayout()
{
    // While the pill and a notice cross-fade, the box holds both.
    QSizeF content;
    if (_notice->isVisibleTo(this)) {
        // A card that was hidden has not been laid out: size it from its layout now.
        _notice->resize(NoticeCard::kWidth, _notice->sizeHint().height());
        content = content.expandedTo(QSizeF(_notice->size()));
    }
    if (_pill->isVisibleTo(this)) {
        content = content.expandedTo(QSizeF(_pill->size()));
    }
    const bool warning = _warning->isVisibleTo(this);
    const QSizeF warningSize = warning ? QSizeF(_warning->width(), _warning->height() + kWarningGap) : QSizeF();
    const QSizeF column(std::max(content.width(), warningSize.width()), content.height() + warningSize.height());

    const QSizeF window(size());
    QPointF origin;
    if (_topLeft) {
        origin = *_topLeft;
    } else {
        switch (_state.location) {
        case DictationIndicatorLocation::left:
            origin = QPointF(kMargin, (window.height() - column.height()) / 2);
            break;
        case DictationIndicatorLocation::right:
            origin = QPointF(window.width() - kMargin - column.width(), (window.height() - column.height()) / 2);
            break;
        case DictationIndicatorLocation::bottom:
            origin = QPointF((window.width() - column.width()) / 2, window.height() - kMargin - column.height());
            break;
        }
    }
    _column = QRectF(origin, column);

    // Across the column: towards the docking edge.
    auto across = [&](double width) {
        switch (_state.location) {
        case DictationIndicatorLocation::left:
            return origin.x();
        case DictationIndicatorLocation::right:
            return origin.x() + column.width() - width;
        case DictationIndicatorLocation::bottom:
            break;
        }
        return origin.x() + (column.width() - width) / 2;
    };
    if (warning) {
        _warning->move(QPointF(across(_warning->width()), origin.y()).toPoint());
    }
    const QPointF boxAt(across(content.width()), origin.y() + warningSize.height());
    _box->setGeometry(QRectF(boxAt, content).toRect());
    // Inside the box, each towards the docking edge as well.
    auto inBox = [&](QSizeF size) {
        switch (_state.location) {
        case DictationIndicatorLocation::left:
            return QPointF(0, (content.height() - size.height()) / 2);
        case DictationIndicatorLocation::right:
            return QPointF(content.width() - size.width(), (content.height() - size.height()) / 2);
        case DictationIndicatorLocation::bottom:
            break;
        }
        return QPointF((content.width() - size.width()) / 2, content.height() - size.height());
    };
    _pill->move(inBox(QSizeF(_pill->size())).toPoint());
    _notice->move(inBox(QSizeF(_notice->size())).toPoint());
    if (_dots->isVisibleTo(this)) {
        const QRectF pill(boxAt + QPointF(_pill->pos()), QSizeF(_pill->size()));
        const double y = pill.y() + (pill.height() - _dots->height()) / 2;
        const double x = _state.location == DictationIndicatorLocation::right ? pill.x() - kDotsGap - _dots->width()
                                                                              : pill.right() + kDotsGap;
        _dots->move(QPointF(x, y).toPoint());
    }
    // The indicator paints nothing of its own: what moved or changed repaints itself
    // (a repaint of the whole screen-sized window at every level report would clear and
    // send the full window each time).
    _box->refresh();
}

} // namespace qv
