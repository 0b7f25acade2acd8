#include "platform/keychain/keychain_credential_store.h"

#include <qt6keychain/keychain.h>

#include <qcoro/qcorosignal.h>

#include <QDebug>
#include <QTimer>

namespace qv::platform {

namespace {

// Errors that mean there is no keychain to talk to, as opposed to one that refused.
bool meansNoKeychain(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented
           || error == QKeychain::OtherError;
}

template <typename JobType>
QCoro::Task<void> finished(JobType *job)
{
    job->setAutoDelete(false);
    QTimer::singleShot(0, job, [job] { job->start(); });
    QKeychain::Job *base = job;
    co_await qCoro(base, &QKeychain::Job::finished);
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString serviceName, std::function<void()> onSessionOnly)
    : _state(std::make_shared<State>())
{
    _state->serviceName = std::move(serviceName);
    _state->onSessionOnly = std::move(onSessionOnly);
}

KeychainCredentialStore::~KeychainCredentialStore() = default;

void KeychainCredentialStore::fallBack(State &state)
{
    if (state.sessionOnly) {
        return;
    }
    state.sessionOnly = true;
    qWarning().noquote() << QStringLiteral("CredentialStore: no keychain service; credentials are kept for this session only");
    if (state.onSessionOnly) {
        state.onSessionOnly();
    }
}

QCoro::Task<std::optional<QByteArray>> KeychainCredentialStore::read(QString key)
{
    const std::shared_ptr<State> state = _state;
    if (state->sessionOnly) {
        std::optional<QByteArray> value = co_await state->memory.read(key);
        co_return value;
    }
    std::unique_ptr<QKeychain::ReadPasswordJob> job = std::make_unique<QKeychain::ReadPasswordJob>(state->serviceName);
    job->setKey(key);
    co_await finished(job.get());
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError) {
        const QByteArray value = job->binaryData();
        co_return value;
    }
    if (error == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (meansNoKeychain(error)) {
        fallBack(*state);
        std::optional<QByteArray> value = co_await state->memory.read(key);
        co_return value;
    }
    throw CredentialStoreError("The keychain refused to read the stored credentials.");
}

QCoro::Task<void> KeychainCredentialStore::write(QString key, QByteArray value)
{
    const std::shared_ptr<State> state = _state;
    if (!state->sessionOnly) {
        std::unique_ptr<QKeychain::WritePasswordJob> job = std::make_unique<QKeychain::WritePasswordJob>(state->serviceName);
        job->setKey(key);
        job->setBinaryData(value);
        co_await finished(job.get());
        const QKeychain::Error error = job->error();
        if (error == QKeychain::NoError) {
            co_return;
        }
        if (!meansNoKeychain(error)) {
            throw CredentialStoreError("The keychain refused to store the credentials.");
        }
        fallBack(*state);
    }
    co_await state->memory.write(key, value);
}

QCoro::Task<void> KeychainCredentialStore::remove(QString key)
{
    const std::shared_ptr<State> state = _state;
    co_await state->memory.remove(key);
    if (state->sessionOnly) {
        co_return;
    }
    std::unique_ptr<QKeychain::DeletePasswordJob> job = std::make_unique<QKeychain::DeletePasswordJob>(state->serviceName);
    job->setKey(key);
    co_await finished(job.get());
    const QKeychain::Error error = job->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        co_return;
    }
    if (meansNoKeychain(error)) {
        fallBack(*state);
        co_return;
    }
    throw CredentialStoreError("The keychain refused to remove the stored credentials.");
}

} // namespace qv::platform
