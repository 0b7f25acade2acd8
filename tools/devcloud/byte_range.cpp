#include "tools/devcloud/byte_range.h"

#include <limits>
#include <optional>

namespace qv::devcloud {

namespace {

constexpr qint64 kUnbounded = std::numeric_limits<qint64>::max();

// Digits only; a value too large for 64 bits counts as unbounded, which is
// beyond any body this server holds.
std::optional<qint64> parsePosition(QByteArrayView text)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        if (value > (kUnbounded - (c - '0')) / 10) {
            value = kUnbounded;
        } else if (value != kUnbounded) {
            value = value * 10 + (c - '0');
        }
    }
    return value;
}

} // namespace

RangeRequest parseRangeHeader(QByteArrayView header, qint64 size)
{
    const RangeRequest whole;
    const RangeRequest unsatisfiable{RangeRequest::Kind::Unsatisfiable};
    const QByteArrayView value = header.trimmed();
    constexpr QByteArrayView unit = "bytes=";
    if (value.size() <= unit.size() || value.first(unit.size()).compare(unit, Qt::CaseInsensitive) != 0) {
        return whole;
    }
    const QByteArrayView spec = value.sliced(unit.size()).trimmed();
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0 || spec.contains(',')) {
        return whole;
    }
    const QByteArrayView firstText = spec.first(dash).trimmed();
    const QByteArrayView lastText = spec.sliced(dash + 1).trimmed();

    if (firstText.isEmpty()) {
        // "-n": the last n bytes.
        const auto suffix = parsePosition(lastText);
        if (!suffix) {
            return whole;
        }
        if (*suffix == 0 || size == 0) {
            return unsatisfiable;
        }
        return {RangeRequest::Kind::Partial, qMax<qint64>(0, size - *suffix), size - 1};
    }

    const auto first = parsePosition(firstText);
    if (!first) {
        return whole;
    }
    qint64 last = kUnbounded;
    if (!lastText.isEmpty()) {
        const auto parsed = parsePosition(lastText);
        if (!parsed || *parsed < *first) {
            return whole;
        }
        last = *parsed;
    }
    if (*first >= size) {
        return unsatisfiable;
    }
    return {RangeRequest::Kind::Partial, *first, qMin(last, size - 1)};
}

HttpResponse byteRangeResponse(const HttpRequest &request, const QByteArray &content,
                               const QByteArray &contentType)
{
    const qint64 size = content.size();
    const RangeRequest range = parseRangeHeader(request.header("Range"), size);
    HttpResponse response;
    switch (range.kind) {
    case RangeRequest::Kind::Whole:
        response = HttpResponse::bytes(content, contentType, 200);
        break;
    case RangeRequest::Kind::Partial:
        response = HttpResponse::bytes(content.sliced(range.first, range.last - range.first + 1),
                                       contentType, 206);
        response.setHeader("Content-Range",
                           "bytes " + QByteArray::number(range.first) + '-' + QByteArray::number(range.last)
                               + '/' + QByteArray::number(size));
        break;
    case RangeRequest::Kind::Unsatisfiable:
        response = HttpResponse::error(416, QStringLiteral("The requested range is not satisfiable."));
        response.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
        break;
    }
    response.setHeader("Accept-Ranges", "bytes");
    return response;
}

} // namespace qv::devcloud
