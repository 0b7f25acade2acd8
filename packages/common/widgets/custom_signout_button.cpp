#include "packages/common/widgets/custom_signout_button.h"

#include "packages/common/features/authentication/bloc/authentication_cubit.h"
#include "packages/common/widgets/accessible_control.h"
#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/provider_scope.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/theme_data.h"

#include <QDialog>

namespace qv {

CustomSignoutButton::CustomSignoutButton(QWidget *parent) : LinkLabel(parent)
{
    setObjectName(QStringLiteral("CustomSignoutButton"));
    TextStyle style = themeOf(this).typography[TextSlot::labelLarge];
    style.color = red();
    applyTextStyle(this, style);
    followTexts(this, [this] { setText(textsAt(this).app().auth().signOut().button()); });
    connect(this, &LinkLabel::clicked, this, &CustomSignoutButton::signOut);
    // Drawn as a link, it does what a button does: it opens no page.
    describeControl(this, ControlRole::button, [this] { Q_EMIT clicked(); });
}

void CustomSignoutButton::signOut()
{
    // Found before the dialog closes: closing may take this link with it.
    AuthenticationCubit &authentication = ProviderScope::read<AuthenticationCubit>(this);
    if (auto *dialog = qobject_cast<QDialog *>(window())) {
        dialog->reject();
    }
    // The holder reports its own failures and lives as long as the main window.
    spawn(authentication.logout(), std::weak_ptr<ErrorReporter>(), QStringLiteral("CustomSignoutButton"));
}

} // namespace qv
