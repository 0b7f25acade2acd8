#include "apps/desktop/features/settings/widgets/settings_dropdown.h"

#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/theme/theme_data.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QWheelEvent>

namespace qv {

namespace {

constexpr int kDetailRole = Qt::UserRole + 1;
constexpr int kDropdownRadius = 12;
constexpr int kHorizontalPadding = 8;
constexpr int kDetailGap = 12;

// Menu entries: the label at the left and, when the item has one, its detail in a
// smaller, quieter style at the right end of the row.
class EntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
        const QRect row = option.rect.adjusted(kHorizontalPadding, 0, -kHorizontalPadding, 0);
        const QString detail = index.data(kDetailRole).toString();
        QFont small = option.font;
        if (!fixedTypeScale(option.widget)) {
            small.setPixelSize(12);
        }
        small.setWeight(QFont::Normal);
        const int detailWidth = detail.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(detail);
        const int labelWidth = qMax(0, row.width() - (detail.isEmpty() ? 0 : detailWidth + kDetailGap));
        painter->save();
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(QRect(row.left(), row.top(), labelWidth, row.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, labelWidth));
        if (!detail.isEmpty()) {
            painter->setFont(small);
            QColor quiet = option.palette.color(QPalette::Text);
            quiet.setAlphaF(0.72f);
            painter->setPen(quiet);
            painter->drawText(QRect(row.right() - detailWidth, row.top(), detailWidth + 1, row.height()),
                              Qt::AlignRight | Qt::AlignVCenter, detail);
        }
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(qMax(size.height(), option.fontMetrics.height() + 12));
        size.setWidth(qMax(size.width(), entryWidth(option, index)));
        return size;
    }

    // The width a row needs to show its label and detail uncut.
    static int entryWidth(const QStyleOptionViewItem &option, const QModelIndex &index)
    {
        const QString detail = index.data(kDetailRole).toString();
        QFont small = option.font;
        if (!fixedTypeScale(option.widget)) {
            small.setPixelSize(12);
        }
        small.setWeight(QFont::Normal);
        const int detailWidth = detail.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(detail) + kDetailGap;
        return 2 * kHorizontalPadding + option.fontMetrics.horizontalAdvance(index.data().toString()) + detailWidth + 1;
    }
};

// The field draws its own chevron: the style sheet's rounded frame leaves no room for
// the platform's arrow button. Its menu opens under the field (above it when the window
// has no room below), at least as wide as its widest entry, with rounded corners, and
// stays inside the field's window. Closed, it takes the wheel only while it has the
// focus: a page scrolled under the pointer must not change its value on the way.
class DropdownField final : public QComboBox {
public:
    explicit DropdownField(QWidget *parent) : QComboBox(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
        setFocusRingRadius(this, kDropdownRadius);
    }

    void showPopup() override
    {
        QComboBox::showPopup();
        QWidget *menu = view()->window();
        if (menu == window()) {
            return;
        }
        int needed = 0;
        QStyleOptionViewItem option;
        option.initFrom(view());
        option.font = view()->font();
        option.fontMetrics = QFontMetrics(option.font);
        option.widget = view();
        for (int row = 0; row < count(); ++row) {
            needed = qMax(needed, EntryDelegate::entryWidth(option, model()->index(row, modelColumn())));
        }
        const int chrome = menu->width() - view()->viewport()->width();
        QRect frame = menu->geometry();
        frame.setWidth(qMax(frame.width(), needed + chrome));
        QRect bounds(window()->mapToGlobal(QPoint(0, 0)), window()->size());
        if (const QScreen *screen = this->screen()) {
            bounds &= screen->availableGeometry();
        }
        if (!bounds.isEmpty()) {
            frame.setWidth(qMin(frame.width(), bounds.width()));
            if (frame.right() > bounds.right()) {
                frame.moveRight(bounds.right());
            }
            frame.moveLeft(qMax(frame.left(), bounds.left()));
            // Under the field when it fits there, else on the side with more room, cut to it
            // (the list scrolls).
            const QRect field(mapToGlobal(QPoint(0, 0)), size());
            const int below = bounds.bottom() - field.bottom();
            const int above = field.top() - bounds.top();
            if (frame.height() <= below || below >= above) {
                frame.setHeight(qMin(frame.height(), below));
                frame.moveTop(field.bottom() + 1);
            } else {
                frame.setHeight(qMin(frame.height(), above));
                frame.moveBottom(field.top() - 1);
            }
        }
        menu->setGeometry(frame);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(frame.size())), kDropdownRadius, kDropdownRadius);
        menu->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Enter opens the menu, as Space does.
        if (isPlainEnter(*event)) {
            showPopup();
            return;
        }
        QComboBox::keyPressEvent(event);
    }

    void wheelEvent(QWheelEvent *event) override
    {
        if (!hasFocus()) {
            // Left to the page around it.
            event->ignore();
            return;
        }
        QComboBox::wheelEvent(event);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QComboBox::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = palette().color(QPalette::Text);
        if (!isEnabled()) {
            color.setAlphaF(0.38f);
        }
        painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF centre(width() - 14.0, height() / 2.0);
        QPainterPath chevron;
        chevron.moveTo(centre + QPointF(-4, -2));
        chevron.lineTo(centre + QPointF(0, 2));
        chevron.lineTo(centre + QPointF(4, -2));
        painter.drawPath(chevron);
    }
};

} // namespace

SettingsDropdownBase::SettingsDropdownBase(QWidget *parent) : QWidget(parent), _field(new DropdownField(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_field);
    _field->setItemDelegate(new EntryDelegate(_field));
    connect(_field, &QComboBox::activated, this, [this](int index) { chosen(index); });
}

void SettingsDropdownBase::rebuild(const QList<Entry> &entries, std::optional<qsizetype> currentIndex, bool enabled,
                                   const std::optional<QString> &hint, bool bordered, bool expanded)
{
    // Signals stay off while the owner's state is shown: only a user's choice calls back.
    const QSignalBlocker quiet(_field);
    _field->clear();
    for (const Entry &entry : entries) {
        _field->addItem(entry.label);
        if (entry.detail) {
            _field->setItemData(_field->count() - 1, *entry.detail, kDetailRole);
        }
    }
    _field->setPlaceholderText(hint.value_or(QString()));
    _field->setCurrentIndex(currentIndex ? int(*currentIndex) : -1);
    // Disabling moves the keyboard focus on to the next control; while the owner is busy
    // with a choice made from the keyboard, the focus comes back once the field is enabled
    // again, unless the user has put it somewhere else meanwhile.
    if (!enabled && _field->hasFocus()) {
        _field->setEnabled(false);
        _focusLentTo = QApplication::focusWidget();
        _focusLent = true;
    }
    _field->setEnabled(enabled);
    if (enabled && _focusLent) {
        _focusLent = false;
        QWidget *now = QApplication::focusWidget();
        if (now == _focusLentTo.data() || now == nullptr) {
            _field->setFocus(Qt::OtherFocusReason);
        }
    }

    const ThemeDataContainer &theme = themeOf(this);
    TextStyle style = FixedTypeScaleStyle::tweak(theme.typography[TextSlot::bodySmall], this, 14, 700);
    style.color = SettingsTextColors::primary(this);
    applyTextStyle(_field, style);
    const QColor outline = theme.colorScheme.outline.isValid() ? theme.colorScheme.outline : theme.colorScheme.onBackground;
    const QColor menuFill = theme.colorScheme.surface.isValid() ? theme.colorScheme.surface : QColor(Qt::white);
    // The style sheet names the font as well: a widget's own style sheet would otherwise
    // take the font of the root's. The menu is the theme's, not the platform's: the same
    // font, a surface fill, rounded corners and a quiet highlight; it opens under the field.
    const QString sheet =
        QStringLiteral("QComboBox { border: %1; border-radius: %2px; padding: 6px %3px; font-family: \"%4\";"
                       " font-size: %5px; font-weight: %6; color: %7; combobox-popup: 0; }"
                       "QComboBox::drop-down { border: none; width: 24px; } QComboBox::down-arrow { image: none; }"
                       "QComboBox QAbstractItemView { border: 1px solid %8; border-radius: %2px; background: %9;"
                       " color: %7; padding: 4px 0px; outline: none; font-family: \"%4\"; font-size: %5px;"
                       " font-weight: %6; selection-background-color: rgba(0, 0, 0, 18); selection-color: %7; }"
                       "QComboBox QAbstractItemView::item { min-height: %10px; }")
            .arg(bordered ? QStringLiteral("1px solid %1").arg(outline.name()) : QStringLiteral("none"))
            .arg(kDropdownRadius)
            .arg(kHorizontalPadding)
            .arg(style.family)
            .arg(style.size)
            .arg(style.weight)
            .arg(style.color.name())
            .arg(outline.name())
            .arg(menuFill.name())
            .arg(QFontMetrics(_field->font()).height() + 12);
    // Set again only when it changed: a new sheet polishes the field and its open menu anew.
    if (_field->styleSheet() != sheet) {
        _field->setStyleSheet(sheet);
    }
    _field->view()->setFont(_field->font());
    if (expanded) {
        _field->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        _field->setMinimumContentsLength(1);
        _field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        _field->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        _field->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    _field->view()->setTextElideMode(Qt::ElideRight);
}

} // namespace qv
