#include "platform/keychain/memory_credential_store.h"

namespace qv::platform {

QCoro::Task<std::optional<QByteArray>> MemoryCredentialStore::read(QString key)
{
    const auto found = _values.constFind(key);
    if (found == _values.constEnd()) {
        co_return std::nullopt;
    }
    const QByteArray value = *found;
    co_return value;
}

QCoro::Task<void> MemoryCredentialStore::write(QString key, QByteArray value)
{
    _values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemoryCredentialStore::remove(QString key)
{
    _values.remove(key);
    co_return;
}

} // namespace qv::platform
