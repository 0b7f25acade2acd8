#include "digest.h"

#include <QIODevice>

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace qv::updrover::shared {

struct Sha256::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : _context(std::make_unique<Context>())
{
    if (!_context->md || EVP_DigestInit_ex(_context->md, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty()) {
        EVP_DigestUpdate(_context->md, bytes.data(), size_t(bytes.size()));
    }
}

bool Sha256::addData(QIODevice *device)
{
    QByteArray buffer(FileSha256::defaultChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 read = device->read(buffer.data(), buffer.size());
        if (read < 0) {
            return false;
        }
        if (read == 0) {
            return true;
        }
        addData(QByteArrayView(buffer.constData(), read));
    }
}

QByteArray Sha256::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_context->md, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QString Sha256::hexResult()
{
    return QString::fromLatin1(result().toHex());
}

QString sha256DigestText(QByteArrayView bytes)
{
    Sha256 hash;
    hash.addData(bytes);
    return hash.hexResult();
}

bool isDigestText(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               const char16_t u = c.unicode();
               return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
           });
}

FileDigestError::FileDigestError(QString path, QString reason)
    : Error(QStringLiteral("Cannot read %1: %2").arg(path, reason).toStdString()),
      _path(std::move(path)),
      _reason(std::move(reason))
{
}

FileSha256::FileSha256(const QString &path, qint64 chunkBytes)
    : _file(path), _buffer(std::max<qint64>(chunkBytes, 1), Qt::Uninitialized)
{
}

bool FileSha256::hashNextChunk()
{
    if (!_opened) {
        if (!_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            throw FileDigestError(_file.fileName(), _file.errorString());
        }
        _opened = true;
    }
    const qint64 read = _file.read(_buffer.data(), _buffer.size());
    if (read < 0) {
        throw FileDigestError(_file.fileName(), _file.errorString());
    }
    if (read == 0) {
        return false;
    }
    _hash.addData(QByteArrayView(_buffer.constData(), read));
    _bytesHashed += read;
    return true;
}

QString FileSha256::run()
{
    while (hashNextChunk()) {
    }
    return digestText();
}

QString FileSha256::digestText() const
{
    return _hash.hexResult();
}

} // namespace qv::updrover::shared
