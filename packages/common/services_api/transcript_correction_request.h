#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

using Json = nlohmann::ordered_json;

// What the correction is asked to do with the text.
enum class TranscriptCorrectionMode {
    dictation, // nothing was selected: the text is new dictation to correct
    edit,      // text was selected: the spoken words say how to change it
};

// "dictation" or "edit".
QString wireName(TranscriptCorrectionMode mode);

// The text before and after the caret in the focused field.
struct TranscriptContext {
    QString before;
    QString after;

    friend bool operator==(const TranscriptContext &, const TranscriptContext &) = default;
};

// The text around the caret cut down to at most 20 words on each side (a word is a
// run of characters that are not white space): `before` from the start of its 20th
// word counted from the end, `after` up to the end of its 20th word. White space
// between the words and the caret stays; a side without words becomes "".
TranscriptContext transcriptContext(const QString &before, const QString &after);

// The inputs of a correction request.
struct TranscriptCorrectionInput {
    std::optional<TranscriptContext> context{};
    // The spoken instruction; given only when text was selected.
    std::optional<QString> instructions{};
    QStringList keyterms{};
    QString languageCode{};
    // The text to correct: the committed speech, or in edit mode the selected text.
    QString rawText{};
    QStringList secondaryLanguages{};
};

// One POST "/transcripts/correct" body.
class TranscriptCorrectionRequest {
public:
    static constexpr const char *kRawTextStart = "<<<RAW_TEXT_START>>>";
    static constexpr const char *kRawTextEnd = "<<<RAW_TEXT_END>>>";

    explicit TranscriptCorrectionRequest(TranscriptCorrectionInput input);

    // `edit` exactly when instructions are given.
    TranscriptCorrectionMode mode() const { return _mode; }
    // before + kRawTextStart + raw text + kRawTextEnd + after. The markers are taken out
    // of the three texts first (see neutraliseMarkers): they come from other
    // applications and must not be able to end the raw section early.
    const QString &rawTextWithContext() const { return _rawTextWithContext; }
    const QString &languageCode() const { return _languageCode; }
    const QStringList &secondaryLanguages() const { return _secondaryLanguages; }
    const QStringList &keyterms() const { return _keyterms; }
    const std::optional<QString> &instructions() const { return _instructions; }

    // {"mode", "raw_text_with_context", "language_code", "secondary_languages",
    // "keyterms"} in this order, then "instructions" in edit mode only.
    Json toJson() const;

    // `text` with every marker spelled with spaces inside its angle brackets, so it no
    // longer reads as a marker; other text stays as it is.
    static QString neutraliseMarkers(QString text);

private:
    TranscriptCorrectionMode _mode;
    QString _rawTextWithContext;
    QString _languageCode;
    QStringList _secondaryLanguages;
    QStringList _keyterms;
    std::optional<QString> _instructions;
};

} // namespace qv
