#pragma once

#include <sodium.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <stdexcept>

namespace qv::updrover::test {

// An Ed25519 key pair made when a test runs; no key is ever checked in or built in.
struct TestSigningKey {
    QByteArray publicKey;
    QByteArray secretKey;

    static TestSigningKey generate()
    {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium failed to initialise");
        }
        TestSigningKey key{QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized),
                           QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized)};
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(key.publicKey.data()),
                            reinterpret_cast<unsigned char *>(key.secretKey.data()));
        return key;
    }

    QByteArray sign(QByteArrayView message) const
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(message.data()),
                             static_cast<unsigned long long>(message.size()),
                             reinterpret_cast<const unsigned char *>(secretKey.constData()));
        return signature;
    }

    QString signBase64(QByteArrayView message) const { return QString::fromLatin1(sign(message).toBase64()); }
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey.toBase64()); }
};

} // namespace qv::updrover::test
