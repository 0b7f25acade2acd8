#pragma once

#include "runtime/async/cubit.h"

#include <memory>

namespace qv {

class SentryService;

// The instance's state-holder observer: every state-holder failure goes to crash
// reporting with the tag "bloc" naming the holder's type, without waiting.
class SentryBlocObserver final : public CubitObserver {
public:
    explicit SentryBlocObserver(std::weak_ptr<SentryService> sentry) : _sentry(std::move(sentry)) {}

    void onError(const QString &typeName, std::exception_ptr error) override;

private:
    std::weak_ptr<SentryService> _sentry;
};

} // namespace qv
