/*
 * Shows the update status as a small glyph with a tooltip and lets the user act on it. States from
 * the UpdateCubit's stream go through rebuild(), which sets glyph, colour, tooltip, accessibility
 * and focus together and keeps the state for later presses. Pointing at the glyph asks the cubit
 * for a check; a click or key press goes through activate(), which downloads or opens the update
 * dialog.
 */
#include "apps/desktop/features/update/ui/update_status_indicator.h"

#include "apps/desktop/features/update/ui/update_dialogs.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"
#include "runtime/async/spawn.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace qv {

namespace {

// Matches the 20 x 20 box the glyphs are drawn in; changing it alone would not scale them. The
// progress ring of 16 is centred with an offset of (20 - 16) / 2 = 2.
constexpr int kSize = 20;

// The cloud's outline in a 20 x 20 box: three bumps over a flat base.
QPainterPath cloudPath()
{
    QPainterPath path;
    path.moveTo(5.5, 15.5);
    // Qt measures angles counter-clockwise from three o'clock, so the negative sweeps run
    // clockwise: up the left bump, over the middle one and down the right. arcTo() joins the arcs
    // with straight lines. The last arc ends at (15, 15.5), level with the starting point, so
    // closing the path draws the flat base.
    path.arcTo(QRectF(1.5, 8.5, 7, 7), 270, -180);
    path.arcTo(QRectF(4.5, 3.5, 9, 9), 160, -150);
    path.arcTo(QRectF(11.5, 7.5, 7, 8), 90, -180);
    path.closeSubpath();
    return path;
}

} // namespace

UpdateStatusIndicator::UpdateStatusIndicator(QWidget *parent)
    : QWidget(parent), _cubit(ProviderScope::read<UpdateCubit>(parent).shared_from_this()),
      _progress(new CircularProgressIndicator(16, 2.0, this))
{
    setObjectName(QStringLiteral("UpdateStatusIndicator"));
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_Hover);
    _progress->move(2, 2);
    pressableByKeyboard(this, [this] { activate(); });
    setFocusRingRadius(this, kSize / 2);
    rebuild(_cubit->state());
    QPointer<UpdateStatusIndicator> self(this);
    _states = _cubit->stream().listen([self](const UpdateState &state) {
        if (self) {
            self->rebuild(state);
        }
    });
    // Draws the kept state again when the texts change, since the tooltip is a finished string and
    // the stream may have nothing new to send.
    followTexts(this, [this] { rebuild(_built); });
}

UpdateStatusIndicator::~UpdateStatusIndicator()
{
    _states.cancel();
}

void UpdateStatusIndicator::rebuild(const UpdateState &state)
{
    // activate() decides from this copy, so a press acts on the status the user sees.
    _built = state;
    const ThemeDataContainer &theme = themeOf(this);
    const QColor muted = theme.colors.muted;
    const QColor highlight = theme.colors.accent;
    const auto &tips = textsAt(this).desktop().update().tooltip();
    // Off by default; only the two statuses activate() responds to turn it on. A new pressable
    // status has to be added in both places.
    _clickable = false;
    switch (state.status) {
    case UpdateStatus::initializing:
        _glyph = Glyph::cloudCheck, _color = muted;
        setToolTip(tips.preparing());
        break;
    case UpdateStatus::ready:
        _glyph = Glyph::cloudCheck, _color = muted;
        setToolTip(tips.ready());
        break;
    case UpdateStatus::checking:
        _glyph = Glyph::progress, _color = muted;
        setToolTip(tips.checking());
        break;
    case UpdateStatus::upToDate:
        _glyph = Glyph::cloudCheck, _color = muted;
        setToolTip(tips.upToDate());
        break;
    case UpdateStatus::available:
        _glyph = Glyph::cloudDownload, _color = highlight;
        setToolTip(state.availableVersion ? tips.availableVersion(*state.availableVersion) : tips.available());
        _clickable = true;
        break;
    // Looks like an available update but cannot be pressed; the tooltip gives the reason.
    case UpdateStatus::administratorRequired:
        _glyph = Glyph::cloudDownload, _color = highlight;
        setToolTip(tips.administratorRequired());
        break;
    case UpdateStatus::downloading:
        _glyph = Glyph::progress, _color = muted;
        setToolTip(tips.downloading());
        break;
    case UpdateStatus::readyToRestart:
        _glyph = Glyph::restart, _color = highlight;
        setToolTip(tips.readyToRestart());
        _clickable = true;
        break;
    case UpdateStatus::installing:
        _glyph = Glyph::progress, _color = muted;
        setToolTip(tips.installing());
        break;
    case UpdateStatus::error:
        _glyph = Glyph::cloudCrossed, _color = theme.colors.alert;
        // Only a failed check is a failure to check; a download or an install says its own.
        setToolTip(state.failedStep == UpdateFailedStep::check ? tips.failed() : failureText(state, textsAt(this)));
        break;
    }
    // Screen readers read the glyph as what its tooltip says: a button while a press does
    // something, else the status it shows.
    setAccessibleName(toolTip());
    describeControl(this, _clickable ? ControlRole::button : ControlRole::status, [this] { activate(); });
    _progress->setColor(_color);
    // The ring is a child widget that paints itself, so it is shown for this glyph alone and
    // paintEvent() then draws nothing.
    _progress->setVisible(_glyph == Glyph::progress);
    if (_clickable) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
    }
    // A stop for Tab only while there is something to press.
    setFocusPolicy(_clickable ? Qt::TabFocus : Qt::NoFocus);
    update();
}

void UpdateStatusIndicator::paintEvent(QPaintEvent *)
{
    if (_glyph == Glyph::progress) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (_glyph) {
    case Glyph::cloudCheck:
        p.drawPath(cloudPath());
        p.drawPolyline(QPolygonF({QPointF(7.5, 11), QPointF(9.3, 12.8), QPointF(12.8, 9.3)}));
        break;
    case Glyph::cloudDownload:
        p.drawPath(cloudPath());
        p.drawLine(QPointF(10, 8.2), QPointF(10, 13.2));
        p.drawPolyline(QPolygonF({QPointF(7.8, 11.2), QPointF(10, 13.4), QPointF(12.2, 11.2)}));
        break;
    case Glyph::cloudCrossed:
        p.drawPath(cloudPath());
        p.drawLine(QPointF(3, 3), QPointF(17, 17));
        break;
    case Glyph::restart: {
        // An open circle turning clockwise, its arrow head at the top.
        const QRectF ring(4, 4, 12, 12);
        // QPainter takes sixteenths of a degree, counter-clockwise. The arc starts at 60 degrees
        // and runs 300 round to three o'clock, leaving a gap at the upper right. Its start lies
        // near (13, 4.8), where the arrow's tip is drawn.
        p.drawArc(ring, 60 * 16, 300 * 16);
        p.drawPolyline(QPolygonF({QPointF(9.6, 1.9), QPointF(13.2, 4.6), QPointF(9.4, 6.6)}));
        break;
    }
    case Glyph::progress:
        break;
    }
}

// The status is not looked at here: the cubit gets the call whenever the pointer enters.
void UpdateStatusIndicator::enterEvent(QEnterEvent *)
{
    // Pointing at the glyph is how the user asks for a check.
    spawn(_cubit->checkForUpdates(), {}, QStringLiteral("UpdateStatusIndicator"));
}

void UpdateStatusIndicator::mouseReleaseEvent(QMouseEvent *event)
{
    // A press can still be called off by moving the pointer outside the glyph before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        activate();
    }
}

// Shared by mouse, keyboard and accessibility. In a status that offers nothing to press it does
// nothing, so callers need not check first. An ordinary update starts downloading without a dialog
// in between.
void UpdateStatusIndicator::activate()
{
    if (_built.status == UpdateStatus::available) {
        if (_built.installerOnly) {
            // Only the installer brings this release: the dialog offers its address.
            showUpdateRestartDialog(this, *_cubit);
        } else {
            spawn(download(), {}, QStringLiteral("UpdateStatusIndicator"));
        }
    } else if (_built.status == UpdateStatus::readyToRestart) {
        showUpdateRestartDialog(this, *_cubit);
    }
}

// The widget may be gone after the await, hence the guarded pointer and the local share of the
// cubit. The status is read afresh from the cubit: only a finished download opens the dialog,
// while a failed one shows in the glyph and its tooltip.
QCoro::Task<void> UpdateStatusIndicator::download()
{
    QPointer<UpdateStatusIndicator> self(this);
    const std::shared_ptr<UpdateCubit> cubit = _cubit;
    co_await cubit->downloadUpdate();
    if (self && self->isVisible() && cubit->state().status == UpdateStatus::readyToRestart) {
        showUpdateRestartDialog(self, *cubit);
    }
}

} // namespace qv
