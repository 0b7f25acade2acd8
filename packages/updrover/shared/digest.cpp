#include "digest.h"

#include <algorithm>

namespace qv::updrover::shared {

QString sha256DigestText(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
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
    : _file(path), _buffer(std::max<qint64>(chunkBytes, 1), Qt::Uninitialized), _hash(QCryptographicHash::Sha256)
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
    return QString::fromLatin1(_hash.resultView().toByteArray().toHex());
}

} // namespace qv::updrover::shared
