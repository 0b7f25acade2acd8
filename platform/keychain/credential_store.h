#pragma once

#include "runtime/core/error.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <optional>

namespace qv::platform {

class CredentialStoreError : public Error {
public:
    using Error::Error;
};

// Secrets of the signed-in user (tokens), one value per key. Values never reach a log.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored value, or nothing when there is none.
    virtual QCoro::Task<std::optional<QByteArray>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QByteArray value) = 0;
    // Removing a key that is not there succeeds.
    virtual QCoro::Task<void> remove(QString key) = 0;

    // True when values live only in this process's memory (no keychain service): the
    // user signs in again after the next start.
    virtual bool isSessionOnly() const = 0;
};

} // namespace qv::platform
