#pragma once

#include "packages/common/widgets/legal_widget.h"

namespace qv {

// The settings dialog's red sign-out link: closes the dialog it stands in, then signs
// out through the AuthenticationCubit of the scope above.
class CustomSignoutButton : public LinkLabel {
    Q_OBJECT

public:
    explicit CustomSignoutButton(QWidget *parent);

    static QColor red() { return QColor(0xF4, 0x43, 0x36); }

private:
    void signOut();
};

} // namespace qv
