#pragma once

#include "platform/keychain/credential_store.h"
#include "platform/keychain/memory_credential_store.h"

#include <functional>
#include <memory>

namespace qv::platform {

// The system keychain through QtKeychain, under one service name. When the system has
// no keychain service, the values stay in memory for this session instead (never in a
// plain file); `onSessionOnly` is told once, so the user can be told.
class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString serviceName, std::function<void()> onSessionOnly = {});
    ~KeychainCredentialStore() override;

    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;
    bool isSessionOnly() const override { return _state->sessionOnly; }

private:
    struct State {
        QString serviceName;
        std::function<void()> onSessionOnly;
        bool sessionOnly = false;
        MemoryCredentialStore memory;
    };
    static void fallBack(State &state);

    std::shared_ptr<State> _state;
};

} // namespace qv::platform
