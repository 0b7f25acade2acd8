#pragma once

#include "packages/common/models/enumerations.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace qv {

struct InputDevice;
struct UserSettings;

// What a dictation asks of the speech service: the output language and the terms
// that bias recognition and correction.
struct RealtimeTranscriptionPreferences {
    LanguageEntity language = LanguageEntity::de_CH;
    // Vocabulary terms, then snippet triggers, as the user entered them.
    QStringList terms{};

    // From the user's settings: their output language, their vocabulary terms and their
    // snippet triggers. Without settings the language follows the operating system's
    // language code ("fr", "it", "en"; anything else is German) and there are no terms.
    // A stored vocabulary entry without a term fails with RequiredFieldError.
    static RealtimeTranscriptionPreferences fromUserSettings(const UserSettings *settings,
                                                             QStringView systemLanguageCode);

    friend bool operator==(const RealtimeTranscriptionPreferences &, const RealtimeTranscriptionPreferences &) = default;
};

// The chosen microphone; no device means the system's default one.
struct RealtimeAudioDevice {
    QString id;
    QString label;

    static RealtimeAudioDevice fromInputDevice(const InputDevice &device);

    friend bool operator==(const RealtimeAudioDevice &, const RealtimeAudioDevice &) = default;
};

// The configuration one dictation session runs with. Built once per session and
// compared for every audio frame, so the lists are shared between copies.
class RealtimeTranscriptionSessionConfig {
public:
    static constexpr int defaultSampleRate = 16000;
    // Key terms beyond this are left out.
    static constexpr qsizetype maxTerms = 111;
    // Terms of this many UTF-16 code units or more are left out.
    static constexpr qsizetype termLengthLimit = 50;

    static RealtimeTranscriptionSessionConfig fromPreferences(const RealtimeTranscriptionPreferences &preferences,
                                                              const std::optional<RealtimeAudioDevice> &device);

    // The same configuration for audio at another sample rate.
    RealtimeTranscriptionSessionConfig copyWith(int sampleRate) const;

    LanguageEntity language() const { return _language; }
    // "de", "fr", "it" or "en".
    const QString &languageCode() const { return _languageCode; }
    // The other three codes, in the order de, fr, it, en.
    const QStringList &secondaryLanguages() const { return _secondaryLanguages; }
    // The language's spoken command phrases first, then the user's terms; trimmed,
    // without case-insensitive repeats, at most `maxTerms`.
    const QStringList &terms() const { return _terms; }
    const std::optional<RealtimeAudioDevice> &device() const { return _device; }
    int sampleRate() const { return _sampleRate; }

    friend bool operator==(const RealtimeTranscriptionSessionConfig &,
                           const RealtimeTranscriptionSessionConfig &) = default;

private:
    RealtimeTranscriptionSessionConfig() = default;

    LanguageEntity _language = LanguageEntity::de_CH;
    QString _languageCode;
    QStringList _secondaryLanguages;
    QStringList _terms;
    std::optional<RealtimeAudioDevice> _device;
    int _sampleRate = defaultSampleRate;
};

size_t qHash(const RealtimeTranscriptionSessionConfig &config, size_t seed = 0) noexcept;

// The sentence that tells the speech service what kind of speech to expect, for a
// language code; English for a code without its own sentence.
QString medicalContextText(QStringView languageCode);

} // namespace qv
