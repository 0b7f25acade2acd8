/*
 * Builds the two steps where the user tries the product on a sample record: dictating into an
 * empty field and changing a text that is already there. Both are one PracticeStepView, with a
 * growing field in a painted card inside the step frame. Each change of the field goes to the
 * cubit, and the state that comes back decides in render whether the badge shows and Continue
 * works. The text travels one way only: after the constructor has filled the field, states are not
 * written back into it. The badge is in no layout, so the view watches the card and its ancestors
 * and moves the badge along.
 */
#include "apps/desktop/features/onboarding/view/practice_steps.h"

#include "apps/desktop/features/onboarding/bloc/onboarding_cubit.h"
#include "apps/desktop/features/onboarding/view/onboarding_steps.h"
#include "apps/desktop/features/onboarding/view/onboarding_view_context.h"
#include "apps/desktop/features/onboarding/view/onboarding_widgets.h"
#include "apps/desktop/features/onboarding/view/shortcut_span.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextBlock>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

constexpr int kCardRadius = 24;
// The step frame's gap between the description and the content.
constexpr int kContentGap = 24;
// Between the badge and the text above it.
constexpr int kBadgeClearance = 6;

QColor outlineOf(const ThemeDataContainer &theme)
{
    return theme.colorScheme.outline.isValid() ? theme.colorScheme.outline : theme.colorScheme.onBackground;
}

// The card's constructor makes the same test for the text on the band. Both must agree, or the
// text gets the colour meant for the other background.
QColor headerColorOf(const ThemeDataContainer &theme)
{
    return theme.colorScheme.tertiary.isValid() ? theme.colorScheme.tertiary : theme.colorScheme.secondary;
}

} // namespace

// ---- card ----

PracticeTextCard::PracticeTextCard(QWidget *child, QWidget *parent) : QFrame(parent), _header(new QLabel(this))
{
    setObjectName(QStringLiteral("practice-text-card"));
    const ThemeDataContainer &theme = themeOf(parent);
    _header->setObjectName(QStringLiteral("practice-text-card-header"));
    _header->setText(textsAt(parent).desktop().onboarding().practice().sampleEhr());
    _header->setAlignment(Qt::AlignCenter);
    TextStyle headerStyle = theme.typography[TextSlot::labelLarge];
    headerStyle.color = theme.colorScheme.tertiary.isValid() ? theme.colorScheme.onTertiary : theme.colorScheme.onSecondary;
    applyTextStyle(_header, headerStyle);
    auto *band = new QWidget(this);
    band->setObjectName(QStringLiteral("practice-text-card-band"));
    auto *bandLayout = new QVBoxLayout(band);
    bandLayout->setContentsMargins(0, 15, 0, 15);
    // Adding the label to this layout makes the band its parent, and paintEvent finds the band
    // through that parent.
    bandLayout->addWidget(_header);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(band);
    auto *inset = new QVBoxLayout;
    inset->setContentsMargins(24, 24, 24, 24);
    child->setParent(this);
    inset->addWidget(child);
    layout->addLayout(inset);
}

void PracticeTextCard::paintEvent(QPaintEvent *)
{
    const ThemeDataContainer &theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so the 1 px line fits the widget: at a width of 400 the path
    // runs from 0.5 to 399.5 and the pen covers 0 to 400.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(box, kCardRadius, kCardRadius);
    // The header band is clipped to the card's rounded corners.
    painter.save();
    painter.setClipPath(outline);
    painter.fillRect(rect(), theme.colorScheme.surface);
    // QRect::bottom() is the last row inside, one less than the height: a band 50 px high ends at
    // 49, and the 1 makes the fill 50 rows.
    painter.fillRect(QRect(0, 0, width(), _header->parentWidget()->geometry().bottom() + 1), headerColorOf(theme));
    // The clip ends before the outline is drawn, as it would cut off the outer half of the line.
    painter.restore();
    painter.setPen(QPen(outlineOf(theme), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}

// ---- badge ----

PracticeSuccessBadge::PracticeSuccessBadge(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("practice-success-badge"));
    // The badge lies over the card, so clicks on it pass through to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const ThemeDataContainer &theme = themeOf(parent);
    _text = textsAt(parent).desktop().onboarding().practice().success();
    const TextStyle style = theme.typography[TextSlot::titleMedium];
    _font.setFamily(style.family);
    _font.setPixelSize(qRound(style.size));
    _font.setWeight(QFont::Weight(style.weight));
    _font.setItalic(true);
    const QFontMetrics metrics(_font);
    // Insets of 22 and 12 inside a 6 px border.
    _box = QSize(metrics.horizontalAdvance(_text) + 2 * (22 + 6), metrics.height() + 2 * (12 + 6));
    // Room for the turned box.
    const qreal c = std::cos(kTurn);
    const qreal s = std::sin(kTurn);
    // The upright rectangle around a turned box. With a cosine of 0.8 and a sine of 0.6, a box of
    // 200 by 60 needs 160 + 36 = 196 by 120 + 48 = 168, plus 2 px each way. This holds for turns
    // from 0 to 90 degrees, where neither factor is negative.
    resize(qCeil(_box.width() * c + _box.height() * s) + 2, qCeil(_box.width() * s + _box.height() * c) + 2);
}

// Puts the badge's right edge 8 px past the card's, unless the parent ends before that. For a card
// from 0 to 400 and a badge 150 wide, left is 399 + 8 - 150 + 1 = 258. In a parent 400 wide the
// limit is 250, so the badge moves to 250.
void PracticeSuccessBadge::placeOver(const QWidget *card)
{
    // mapTo needs an ancestor of the card, so the badge's parent must be one.
    const QRect cardBox(card->mapTo(parentWidget(), QPoint(0, 0)), card->size());
    // Turned, the badge would cover the end of the text above the card and the band's
    // title if it reached further down: it stands in the room the step keeps above the
    // card and dips into the band only above the title.
    const int left = cardBox.right() + 8 - width() + 1;
    // The step's scroll area would cut off what passes its edge: the badge stays inside it.
    move(qMin(left, parentWidget()->width() - width()), cardBox.top() + kIntoBand - height());
    // The step frame is created after the badge under the same parent and would otherwise cover
    // it.
    raise();
}

void PracticeSuccessBadge::paintEvent(QPaintEvent *)
{
    const ThemeDataContainer &theme = themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // kTurn is in radians, as std::cos takes it, while QPainter::rotate wants degrees. The origin
    // was moved to the middle first, so the box turns about its centre.
    painter.rotate(kTurn * 180.0 / M_PI);
    const QRectF box(-_box.width() / 2.0, -_box.height() / 2.0, _box.width(), _box.height());
    painter.setPen(QPen(theme.colorScheme.onSurface, 6));
    painter.setBrush(theme.colorScheme.surface);
    // The 6 px pen is centred on the path, so 3 px inward keeps the whole border within the box.
    painter.drawRoundedRect(box.adjusted(3, 3, -3, -3), 30, 30);
    painter.setFont(_font);
    painter.setPen(theme.colorScheme.onSurface);
    painter.drawText(box, Qt::AlignCenter, _text);
}

// ---- field ----

PracticeField::PracticeField(int minLines, int maxLines, QWidget *parent)
    : QPlainTextEdit(parent), _minLines(minLines), _maxLines(maxLines)
{
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
    // Tab leaves the field for the step's next control, as in any form.
    setTabChangesFocus(true);
    viewport()->setAutoFillBackground(false);
    // fit() works out the height from lines alone, and a document margin would be missing from
    // that sum.
    document()->setDocumentMargin(0);
    // The layout may stretch the width, but the height belongs to fit().
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (_hint) {
            _hint->setVisible(document()->isEmpty());
        }
        fit();
    });
    fit();
}

// The hint must not be null. It becomes a child of the viewport, lies over the empty text area and
// lets clicks through to the field.
void PracticeField::setHint(QWidget *hint)
{
    _hint = hint;
    _hint->setParent(viewport());
    _hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    _hint->setGeometry(viewport()->rect());
    // setParent hides a widget, so the hint has to be shown again explicitly, and only while there
    // is no text.
    _hint->setVisible(document()->isEmpty());
    // The hint's text changes with the language and the combination: the field grows with it.
    _hint->installEventFilter(this);
    fit();
}

// Counts the lines there is room for, not the lines of text. The 2 px that fit() adds vanish in
// the division: 62 px at a spacing of 20 give 3.
int PracticeField::visibleLines() const
{
    const QMargins margins = contentsMargins();
    return (height() - margins.top() - margins.bottom()) / fontMetrics().lineSpacing();
}

void PracticeField::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    // The lines are counted in the field's own font, which the step sets after building it.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        fit();
    }
}

bool PracticeField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _hint && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::FontChange)) {
        // The filter sees the event before the hint has handled it, so measuring now would give
        // the old height. Queued on this field, the call is dropped if the field is deleted first.
        QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
    }
    return QPlainTextEdit::eventFilter(watched, event);
}

// A new width wraps the text differently, which can change the number of lines.
void PracticeField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fit();
}

// Sets the height to the bounded number of lines or to the hint's height, whichever is larger.
// With bounds of 3 and 5, one line of text still gets 3, and seven lines get 5 and scroll. At a
// spacing of 20, 3 lines need 60 px, but a hint of 75 px makes it 75, plus margins and 2.
void PracticeField::fit()
{
    // The plain-text layout counts its height in lines, wrapped lines included.
    const int lines = qBound(_minLines, int(std::ceil(document()->size().height())), _maxLines);
    // The hint's room is kept once it gives way to text, so the step does not move when
    // the first words land.
    const int hintHeight = _hint ? _hint->heightForWidth(viewport()->width()) : 0;
    const QMargins margins = contentsMargins();
    const int height =
        qMax(fontMetrics().lineSpacing() * lines, hintHeight) + margins.top() + margins.bottom() + 2;
    if (_hint) {
        _hint->setGeometry(0, 0, viewport()->width(), qMax(hintHeight, viewport()->height()));
    }
    // Setting the height causes a resize, which calls fit() again, and this test ends that circle.
    // The minimum is compared too, because the height can match by chance before it was ever
    // fixed.
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
    }
}

// ---- the two steps ----

PracticeStepView::PracticeStepView(Kind kind, OnboardingCubit &cubit, QWidget *parent)
    : QWidget(parent), _kind(kind), _cubit(cubit)
{
    setObjectName(kind == Kind::practice ? QStringLiteral("PracticeDictationView")
                                         : QStringLiteral("SelectionPracticeView"));
    const Translations &t = textsAt(parent);
    const auto &texts = t.desktop().onboarding();
    const ThemeDataContainer &theme = themeOf(parent);
    PushToTalkShortcutService &shortcuts = *onboardingContextAt(parent).shortcuts;
    const OnboardingState &state = cubit.state();

    const TextStyle body = theme.typography[TextSlot::bodyMedium];
    QWidget *description = nullptr;
    if (kind == Kind::practice) {
        auto *label = new QLabel(texts.practice().description(), this);
        label->setWordWrap(true);
        applyTextStyle(label, body);
        description = label;
        _field = new PracticeField(3, 5, this);
        _field->setObjectName(QStringLiteral("practice-text"));
        // Filled before textChanged is connected, so the text taken from the state is not reported
        // back as an edit.
        _field->setPlainText(state.practiceText);
        TextStyle hint = theme.input.hintStyle;
        _field->setHint(new RichShortcutText(
            shortcuts,
            [](const Translations &t, const TextSpanPtr &shortcut) { return t.desktop().onboarding().practice().hint(shortcut); },
            hint, _field));
        connect(_field, &QPlainTextEdit::textChanged, this,
                [this] { _cubit.updatePracticeText(_field->toPlainText()); });
    } else {
        // Remembers which instructions are shown, so render can tell when the goals ask for the
        // other ones.
        _translating = state.goals.contains(OnboardingGoal::translatingTexts);
        _instructions = new RichShortcutText(
            shortcuts,
            [translating = _translating](const Translations &t, const TextSpanPtr &shortcut) {
                return translating ? t.desktop().onboarding().selection().translationDescription(shortcut)
                                   : t.desktop().onboarding().selection().description(shortcut);
            },
            body, this);
        description = _instructions;
        _field = new PracticeField(4, 6, this);
        _field->setObjectName(QStringLiteral("selection-practice-text"));
        _field->setPlainText(state.selectionText);
        connect(_field, &QPlainTextEdit::textChanged, this,
                [this] { _cubit.updateSelectionText(_field->toPlainText()); });
    }
    applyTextStyle(_field, body);
    // The field is the sample record its card's header names.
    _field->setAccessibleName(texts.practice().sampleEhr());
    _card = new PracticeTextCard(_field, this);
    _badge = new PracticeSuccessBadge(this);
    _badge->hide();
    // The room the badge stands in is kept whether it shows or not, so nothing moves when
    // it comes; the step frame puts its own gap above the content.
    auto *content = new QWidget(this);
    auto *contentLayout = new QVBoxLayout(content);
    // kContentGap has to match the spacing GuidedStep puts above its content. With an overhang of
    // 40 the margin is 40 + 6 - 24 = 22, and the step's 24 bring the room to 46. An overhang of 10
    // would give -8, so the margin stays 0.
    contentLayout->setContentsMargins(0, qMax(0, _badge->overhang() + kBadgeClearance - kContentGap), 0, 0);
    contentLayout->addWidget(_card);

    // Made without an action and so disabled; render gives it one on success.
    _continue = new PrimaryButton(texts.buttons().kContinue(), {}, this);
    _continue->setObjectName(QStringLiteral("onboarding-continue"));
    // Hidden until it can be used, but its room is kept: the title and the card stay put
    // when it comes.
    QSizePolicy keepsRoom = _continue->sizePolicy();
    keepsRoom.setRetainSizeWhenHidden(true);
    _continue->setSizePolicy(keepsRoom);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new GuidedStep(cubit,
                                     {.showBack = true,
                                      .showSkip = true,
                                      .title = kind == Kind::practice ? texts.practice().title() : texts.selection().title(),
                                      .description = description,
                                      .content = content,
                                      .footer = _continue},
                                     this));
    // The badge follows the card wherever the layout puts it.
    for (QWidget *w = _card; w && w != this; w = w->parentWidget()) {
        // The card also moves within the view when a widget around it moves, so its ancestors are
        // watched too. This has to follow the creation of the GuidedStep, which only then becomes
        // part of that chain.
        w->installEventFilter(this);
    }

    QPointer<QWidget> field(_field);
    // Queued, so the focus is set once the caller has put the finished step in its place. The
    // pointer covers a field deleted by then.
    QMetaObject::invokeMethod(
        _field,
        [field] {
            if (field) {
                field->setFocus(Qt::OtherFocusReason);
            }
        },
        Qt::QueuedConnection);
    // A state that already holds a success, as when the user comes back to the step, shows the
    // badge and an enabled Continue from the start.
    render(state);
    _states = cubit.stream().listen([this](const OnboardingState &state) { render(state); });
}

PracticeStepView::~PracticeStepView()
{
    // Ends the states before the child widgets are deleted, so no render reaches a badge or button
    // that is gone.
    _states.cancel();
}

// Only observes: the events go on to their widgets. The badge itself is not watched, so moving it
// here starts no new round.
bool PracticeStepView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show) {
        _badge->placeOver(_card);
    }
    return QWidget::eventFilter(watched, event);
}

// Dictated text must hold more than spaces and line breaks, and deleting it takes the success
// back. The selection step relies on the cubit's selectionEdited instead.
bool PracticeStepView::succeeded(const OnboardingState &state) const
{
    return _kind == Kind::practice ? !state.practiceText.trimmed().isEmpty() : state.selectionEdited;
}

void PracticeStepView::render(const OnboardingState &state)
{
    const bool success = succeeded(state);
    if (_kind == Kind::selection && state.goals.contains(OnboardingGoal::translatingTexts) != _translating) {
        _translating = !_translating;
        // The choice is captured by value, so the entry keeps giving the matching text when it is
        // called later.
        _instructions->setEntry([translating = _translating](const Translations &t, const TextSpanPtr &shortcut) {
            return translating ? t.desktop().onboarding().selection().translationDescription(shortcut)
                               : t.desktop().onboarding().selection().description(shortcut);
        });
    }
    // States that leave the outcome as it is, such as those from further typing, stop here and
    // don't replace the button's action.
    if (_shownSuccess == success) {
        return;
    }
    _shownSuccess = success;
    _badge->setVisible(success);
    if (success) {
        _badge->placeOver(_card);
    }
    if (_kind == Kind::practice) {
        // Hidden, not merely disabled, until there is something to continue with.
        _continue->setVisible(success);
        _continue->setOnPressed(success ? std::function<void()>([this] { startFrom(this, [this] { return _cubit.confirmPractice(); }); })
                                        : std::function<void()>());
    } else {
        // Here Continue stays visible and is merely disabled until the text was edited. Its action
        // is the same operation as Skip's, as this step ends the onboarding.
        _continue->setOnPressed(success ? std::function<void()>([this] { startFrom(this, [this] { return _cubit.completeOnboarding(); }); })
                                        : std::function<void()>());
    }
}

// ---- builders ----

QWidget *buildPracticeDictationView(OnboardingCubit &cubit, QWidget *parent)
{
    return new PracticeStepView(PracticeStepView::Kind::practice, cubit, parent);
}

QWidget *buildSelectionPracticeView(OnboardingCubit &cubit, QWidget *parent)
{
    return new PracticeStepView(PracticeStepView::Kind::selection, cubit, parent);
}

} // namespace qv
