#include "apps/desktop/signed_in_chain.h"

#include <QWidget>

namespace qv {

ChainGate passThrough()
{
    return [](QWidget *parent, BuildInner inner) { return inner(parent); };
}

QWidget *SignedInChain::build(QWidget *parent) const
{
    // Copies: the gates call these again long after this function returned.
    const SignedInChain chain = *this;
    BuildInner orchestrated = [chain](QWidget *p) -> QWidget * {
        auto *scope = new ProviderScope(chain.sessionOrchestrator, p);
        scope->setObjectName(QStringLiteral("SessionOrchestratorScope"));
        scope->setContent(chain.onboardingGate(scope, chain.mainScaffold));
        return scope;
    };
    BuildInner repositories = [chain, orchestrated](QWidget *p) -> QWidget * {
        auto *scope = new ProviderScope(chain.sessionRepositories, p);
        scope->setObjectName(QStringLiteral("SessionRepositoriesScope"));
        scope->setContent(chain.settingsGate(scope, orchestrated));
        return scope;
    };
    return chain.permissionsGate(parent, repositories);
}

} // namespace qv
