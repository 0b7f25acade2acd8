#include "packages/common/widgets/legal_widget.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/fitting_font.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/common/widgets/url_launcher.h"
#include "packages/common/widgets/wrap_layout.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QMouseEvent>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int kLinkSpacing = 8;
// Below this the links cannot be read: a row that needs smaller letters wraps instead.
constexpr int kMinLinkPixelSize = 10;
const char *const kLinkNames[] = {"LegalPrivacyLink", "LegalTermsLink", "LegalImprintLink", "LegalCookieLink"};
} // namespace

LinkLabel::LinkLabel(QWidget *parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    pressableByKeyboard(this, [this] { Q_EMIT clicked(); }, ControlRole::link);
    setFocusRingRadius(this, 4);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Q_EMIT clicked();
    }
    QLabel::mouseReleaseEvent(event);
}

const std::vector<QString> &LegalWidget::pagePaths()
{
    static const std::vector<QString> paths{QStringLiteral("/data-privacy-apps"),
                                            QStringLiteral("/general-terms-and-conditions"),
                                            QStringLiteral("/impressum"), QStringLiteral("/cookie-notice")};
    return paths;
}

LegalWidget::LegalWidget(QWidget *parent) : QWidget(parent), _wordmark(new QLabel(this)), _row(new QWidget(this))
{
    setObjectName(QStringLiteral("LegalWidget"));
    const ThemeDataContainer &theme = themeOf(this);
    _wordmark->setObjectName(QStringLiteral("LegalWordmark"));
    _wordmark->setText(QStringLiteral("quorvane."));
    _wordmark->setAlignment(Qt::AlignCenter);
    applyTextStyle(_wordmark, theme.typography[TextSlot::titleMedium]);

    auto *rowLayout = new WrapLayout(kLinkSpacing, 4, _row);
    rowLayout->setCentred(true);
    for (std::size_t i = 0; i < pagePaths().size(); ++i) {
        auto *link = new LinkLabel(_row);
        link->setObjectName(QString::fromLatin1(kLinkNames[i]));
        const QString path = pagePaths()[i];
        connect(link, &LinkLabel::clicked, this, [this, path] {
            const UrlLauncher &launcher = ProviderScope::read<UrlLauncher>(this);
            launcher.launch(launcher.page(path));
        });
        rowLayout->addWidget(link);
        _links.push_back(link);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(_wordmark);
    layout->addWidget(_row);
    followTexts(this, [this] { retranslate(); });
}

void LegalWidget::retranslate()
{
    const auto &texts = textsAt(this).common().authentication();
    const QString labels[] = {texts.privacy(), texts.termsOfService(), texts.imprint(), texts.cookie()};
    for (std::size_t i = 0; i < _links.size(); ++i) {
        _links[i]->setText(labels[i]);
    }
    fitRow();
}

void LegalWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitRow();
}

void LegalWidget::fitRow()
{
    // The links keep their size while the row fits and shrink together when it does not,
    // down to a size that can still be read; a row that needs less wraps at full size.
    TextStyle style = themeOf(this).typography[TextSlot::bodySmall];
    style.color = Qt::black;
    QFont font = style.font();
    font.setUnderline(true);
    auto naturalWidth = [this](const QFont &f) {
        const QFontMetrics metrics(f);
        int width = kLinkSpacing * int(_links.size() - 1);
        for (const LinkLabel *link : _links) {
            width += metrics.horizontalAdvance(link->text()) + 2;
        }
        return width;
    };
    if (width() > 0) {
        if (const std::optional<int> size = pixelSizeToFit(font, kMinLinkPixelSize, width(), naturalWidth)) {
            font.setPixelSize(*size);
        }
    }
    for (LinkLabel *link : _links) {
        applyTextStyle(link, style);
        link->setFont(font);
    }
}

} // namespace qv
