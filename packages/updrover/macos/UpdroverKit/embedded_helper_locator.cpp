#include "embedded_helper_locator.h"

#include "packages/updrover/macos/UpdroverKit/standardized_path.h"

#include <QDir>

namespace qv::updroverkit {

namespace {


bool isAllowedScalar(char32_t scalar)
{
    if (scalar == U'.' || scalar == U'-' || scalar == U'_') {
        return true;
    }
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace

EmbeddedHelperLocatorError::EmbeddedHelperLocatorError(Code code)
    : Error("EmbeddedHelperLocatorError.invalidServiceIdentifier"), _code(code)
{
}

EmbeddedHelperLocator::EmbeddedHelperLocator(const QUrl &applicationBundleURL)
    : _applicationBundleURL(QUrl::fromLocalFile(standardizedPath(applicationBundleURL)))
{
}

QUrl EmbeddedHelperLocator::oneShotHelperURL() const
{
    return QUrl::fromLocalFile(_applicationBundleURL.toLocalFile() + u'/' + oneShotRelativePath.toString());
}

QUrl EmbeddedHelperLocator::privilegedHelperURL(const QString &serviceIdentifier) const
{
    if (!isValidServiceIdentifier(serviceIdentifier)) {
        throw EmbeddedHelperLocatorError(EmbeddedHelperLocatorError::Code::invalidServiceIdentifier);
    }
    return oneShotHelperURL();
}

QUrl EmbeddedHelperLocator::launchDaemonPlistURL(const QString &serviceIdentifier) const
{
    if (!isValidServiceIdentifier(serviceIdentifier)) {
        throw EmbeddedHelperLocatorError(EmbeddedHelperLocatorError::Code::invalidServiceIdentifier);
    }
    return QUrl::fromLocalFile(_applicationBundleURL.toLocalFile() + u'/' + launchDaemonRelativeDirectory.toString()
                               + u'/' + serviceIdentifier + QStringLiteral(".plist"));
}

bool EmbeddedHelperLocator::isValidServiceIdentifier(QStringView identifier)
{
    if (identifier.isEmpty() || identifier.size() > 128 || identifier.startsWith(u'.') || identifier.endsWith(u'.')
        || identifier.contains(u"..")) {
        return false;
    }
    const QList<uint> scalars = identifier.toUcs4();
    return std::all_of(scalars.begin(), scalars.end(), [](uint scalar) { return isAllowedScalar(char32_t(scalar)); });
}

} // namespace qv::updroverkit
