#include "packages/common/services_api/transcript_correction_request.h"

#include "runtime/core/json.h"

namespace qv {

namespace {

Json stringArray(const QStringList &values)
{
    Json array = Json::array();
    for (const QString &value : values) {
        array.push_back(toStd(value));
    }
    return array;
}

bool isWordCharacter(QChar c) { return !c.isSpace(); }

} // namespace

QString wireName(TranscriptCorrectionMode mode)
{
    return mode == TranscriptCorrectionMode::edit ? QStringLiteral("edit") : QStringLiteral("dictation");
}

TranscriptContext transcriptContext(const QString &before, const QString &after)
{
    constexpr int kWords = 20;
    TranscriptContext context;

    int words = 0;
    qsizetype cut = -1;
    for (qsizetype i = before.size() - 1; i >= 0; --i) {
        const bool wordStart = isWordCharacter(before[i]) && (i == 0 || !isWordCharacter(before[i - 1]));
        if (wordStart) {
            ++words;
            cut = i;
            if (words == kWords) {
                break;
            }
        }
    }
    context.before = cut < 0 ? QString() : before.mid(cut);

    words = 0;
    qsizetype end = -1;
    for (qsizetype i = 0; i < after.size(); ++i) {
        const bool wordEnd =
            isWordCharacter(after[i]) && (i + 1 == after.size() || !isWordCharacter(after[i + 1]));
        if (wordEnd) {
            ++words;
            end = i + 1;
            if (words == kWords) {
                break;
            }
        }
    }
    context.after = end < 0 ? QString() : after.left(end);
    return context;
}

QString TranscriptCorrectionRequest::neutraliseMarkers(QString text)
{
    // Spaces inside the brackets: no marker can form again around the replacement,
    // because a marker holds no space.
    text.replace(QLatin1StringView(kRawTextStart), QLatin1StringView("<<< RAW_TEXT_START >>>"));
    text.replace(QLatin1StringView(kRawTextEnd), QLatin1StringView("<<< RAW_TEXT_END >>>"));
    return text;
}

TranscriptCorrectionRequest::TranscriptCorrectionRequest(TranscriptCorrectionInput input)
    : _mode(input.instructions ? TranscriptCorrectionMode::edit : TranscriptCorrectionMode::dictation),
      _languageCode(std::move(input.languageCode)),
      _secondaryLanguages(std::move(input.secondaryLanguages)),
      _keyterms(std::move(input.keyterms)),
      _instructions(std::move(input.instructions))
{
    const QString before = input.context ? neutraliseMarkers(input.context->before) : QString();
    const QString after = input.context ? neutraliseMarkers(input.context->after) : QString();
    _rawTextWithContext = before + QLatin1StringView(kRawTextStart) + neutraliseMarkers(std::move(input.rawText)) +
                          QLatin1StringView(kRawTextEnd) + after;
}

Json TranscriptCorrectionRequest::toJson() const
{
    Json json = Json::object();
    json["mode"] = toStd(wireName(_mode));
    json["raw_text_with_context"] = toStd(_rawTextWithContext);
    json["language_code"] = toStd(_languageCode);
    json["secondary_languages"] = stringArray(_secondaryLanguages);
    json["keyterms"] = stringArray(_keyterms);
    if (_mode == TranscriptCorrectionMode::edit) {
        json["instructions"] = toStd(*_instructions);
    }
    return json;
}

} // namespace qv
