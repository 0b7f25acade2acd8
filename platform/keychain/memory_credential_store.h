#pragma once

#include "platform/keychain/credential_store.h"

#include <QHash>

namespace qv::platform {

// Values in memory for the life of the object: the store of tests, and the session-only
// store when the system has no keychain service.
class MemoryCredentialStore final : public CredentialStore {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;
    bool isSessionOnly() const override { return true; }

    // For tests: what is stored right now.
    const QHash<QString, QByteArray> &values() const { return _values; }

private:
    QHash<QString, QByteArray> _values;
};

} // namespace qv::platform
