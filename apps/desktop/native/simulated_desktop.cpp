/*
 * Turns one-line text commands into changes of a simulated desktop and reports its state as text.
 * The members that execute changes are the ones that facilities puts into the platform it returns,
 * next to the real services that are passed through. The microphone gate is the exception to this
 * ready-made state: it exists only after facilities has run, so microphone commands depend on that
 * order. The console part collects bytes from a descriptor into lines, runs each through execute
 * and passes on the answer.
 */
#include "simulated_desktop.h"

#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

namespace qv {

namespace {

// The literals join into one string, so each line but the last carries its own newline. It is
// converted with fromLatin1, so characters outside Latin-1 would come out garbled.
const char *const kHelp =
    "press KEY | release KEY | tap KEY   keys: fn control shift alt meta (-right), tab, return, space, a character\n"
    "keys-to quorvane|other               which application the keys go to\n"
    "front quorvane|other|none            which application is in front\n"
    "field TEXT                           the other application's field text, caret at the end\n"
    "select START LENGTH | caret POSITION the other application's selection\n"
    "accessibility on|off                 whether the other application answers accessibility\n"
    "copies-line on|off                   whether its copy takes the current line without a selection\n"
    "paste-reads never|MS[,MS...]         when, after the paste keystroke, it reads the clipboard\n"
    "clipboard TEXT                       the user copies TEXT\n"
    "state                                the other application's field and the clipboard\n"
    "grant PERMISSION | revoke PERMISSION permissions: accessibility, input-monitoring, microphone\n"
    "permissions                          which permissions are granted\n"
    "help";

// Keeps a value on one line of a reply. Backslashes are doubled before newlines are replaced: the
// other way round, the backslash of a fresh \n would itself be doubled, and a newline would read
// like a typed backslash and n.
QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Matches the exact lower-case words; anything else, an empty word included, gives no value, so
// that callers can tell a mistake from "off".
std::optional<bool> onOff(const QString &word)
{
    if (word == QLatin1String("on")) {
        return true;
    }
    if (word == QLatin1String("off")) {
        return false;
    }
    return std::nullopt;
}

const char *grantedOrNot(bool granted)
{
    return granted ? "granted" : "revoked";
}

} // namespace

// The permission is checked when the input is made. A later revoke does not reach an input that
// was handed out before it.
std::unique_ptr<platform::CaptureInput> PermissionGatedAudioSystem::makeCaptureInput(const platform::CaptureDeviceInfo &device)
{
    if (authorization != platform::MicrophoneAuthorization::authorized) {
        throw platform::AudioSystemError("Microphone access is not granted.");
    }
    return _audio.makeCaptureInput(device);
}

// An engine is made without a CaptureInput, so the check there does not cover it and is repeated
// here.
std::unique_ptr<platform::AudioEngine> PermissionGatedAudioSystem::makeAudioEngine()
{
    if (authorization != platform::MicrophoneAuthorization::authorized) {
        throw platform::AudioSystemError("Microphone access is not granted.");
    }
    return _audio.makeAudioEngine();
}

// The editor is built from the keyboard, pasteboard and workspace, so these must stay declared
// before it in the class. Its process id is offset from this process's to keep the two
// applications apart: 4242 here gives 1004242 there.
SimulatedDesktop::SimulatedDesktop(platform::RunningApplication self, Clock &clock)
    : _self(self)
    , _workspace(self)
    , _editor({self.pid + 1000000, QStringLiteral("editor")}, _keyboard, _pasteboard, _workspace, clock)
{
    _accessibility.add(_editor);
    // A desktop that has granted everything, until a command says otherwise.
    _permissions.accessibilityTrusted = true;
    // The microphone is not set here because its gate does not exist yet; it starts out authorized
    // when facilities creates it.
    _permissions.listenAccess = platform::ListenEventAccess::Granted;
}

// The gate is made on the first call and kept, so a revoked microphone stays revoked when this is
// called again. It holds a reference to the first call's real.audio, which must outlive its use.
NativePlatform SimulatedDesktop::facilities(const NativePlatform &real)
{
    if (!_audio) {
        _audio = std::make_unique<PermissionGatedAudioSystem>(real.audio);
    }
    // The values are matched by position, so their order must follow the declaration of
    // NativePlatform.
    return {_permissions, real.loginItem, real.screens, _workspace, real.pointer, real.clock,
            _keyboard,    _accessibility, _pasteboard,  _primarySelection, real.log, *_audio,
            real.pushToTalkSources, real.pasteRoutes, false};
}

QString SimulatedDesktop::execute(const QString &line)
{
    const QString trimmed = line.trimmed();
    const qsizetype space = trimmed.indexOf(QLatin1Char(' '));
    const QString command = space < 0 ? trimmed : trimmed.left(space);
    // Only the first space divides command and argument: "field  a b" keeps " a b" with its
    // leading space, while spaces at the end of the line are already trimmed. A command alone has
    // an empty argument, so "field" empties the field.
    const QString rest = space < 0 ? QString() : trimmed.mid(space + 1);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);

    if (command == QLatin1String("press") || command == QLatin1String("release") || command == QLatin1String("tap")) {
        // Splitting drops blanks, so the space key can only be given by name.
        const auto key = words.size() == 1 ? platform::SimKey::named(words.at(0)) : std::nullopt;
        if (!key) {
            return QStringLiteral("error: unknown key %1").arg(quoted(rest));
        }
        // A tap passes both this condition and the next, which gives a press followed by a
        // release.
        if (command != QLatin1String("release")) {
            _keyboard.press(*key);
        }
        if (command != QLatin1String("press")) {
            _keyboard.release(*key);
        }
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("keys-to") && (rest == QLatin1String("quorvane") || rest == QLatin1String("other"))) {
        _keyboard.typingIntoOwnApp = rest == QLatin1String("quorvane");
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("front")) {
        if (rest == QLatin1String("quorvane")) {
            _workspace.bringToFront(_self);
        } else if (rest == QLatin1String("other")) {
            _workspace.bringToFront(_editor.application());
        } else if (rest == QLatin1String("none")) {
            _workspace.frontmost.reset();
        } else {
            return QStringLiteral("error: front takes quorvane, other or none");
        }
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("field")) {
        // The text is set first because the caret position counts in the new text.
        _editor.text = rest;
        _editor.placeCaret(rest.size());
        return QStringLiteral("ok");
    }
    // A caret is a selection of length 0: it takes one number and leaves the second at its initial
    // 0.
    if (command == QLatin1String("select") || command == QLatin1String("caret")) {
        const qsizetype wanted = command == QLatin1String("select") ? 2 : 1;
        bool valid = words.size() == wanted;
        qint64 numbers[2] = {0, 0};
        // The word count is checked before the loop, and the first bad number ends it, so words is
        // not read past its end.
        for (qsizetype i = 0; valid && i < wanted; ++i) {
            numbers[i] = words.at(i).toLongLong(&valid);
            valid = valid && numbers[i] >= 0;
        }
        // The end of the text is a valid position: in a field of 8 characters "select 3 5" is
        // accepted and "select 3 6" is an error.
        if (!valid || numbers[0] + numbers[1] > _editor.text.size()) {
            return QStringLiteral("error: %1 needs %2 within the field's %3 characters")
                .arg(command, wanted == 2 ? QStringLiteral("START LENGTH") : QStringLiteral("POSITION"))
                .arg(_editor.text.size());
        }
        _editor.select(numbers[0], numbers[1]);
        return QStringLiteral("ok");
    }
    // The conditional below yields the chosen field itself, so a single assignment serves both
    // switches.
    if (command == QLatin1String("accessibility") || command == QLatin1String("copies-line")) {
        const auto flag = onOff(rest);
        if (!flag) {
            return QStringLiteral("error: %1 takes on or off").arg(command);
        }
        (command == QLatin1String("accessibility") ? _editor.accessible : _editor.copiesLineWithoutSelection) = *flag;
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("paste-reads")) {
        // Collected apart from the editor, so an error in a later entry leaves the earlier setting
        // whole. "never" gives an empty list and "0,250" two entries; an empty entry, as in
        // "10,,20" or with no argument, is an error.
        std::vector<std::chrono::milliseconds> reads;
        if (rest != QLatin1String("never")) {
            for (const QString &part : rest.split(QLatin1Char(','))) {
                bool valid = false;
                const int milliseconds = part.toInt(&valid);
                if (!valid || milliseconds < 0) {
                    return QStringLiteral("error: paste-reads takes never or milliseconds separated by commas");
                }
                reads.emplace_back(milliseconds);
            }
        }
        _editor.pasteReads = reads;
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("clipboard")) {
        _pasteboard.copyString(rest);
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("state")) {
        const auto front = _workspace.frontmostApplication();
        const QString frontName = !front ? QStringLiteral("none")
            : *front == _self            ? QStringLiteral("quorvane")
                                         : QStringLiteral("other");
        // One entry per clipboard item, its types joined by "+"; the types are shown, not the
        // contents.
        QStringList types;
        for (const auto &item : _pasteboard.contents()) {
            types.append(item.types().join(QLatin1Char('+')));
        }
        return QStringLiteral("front=%1 field=%2 selection=%3+%4 clipboard=[%5]")
            .arg(frontName, quoted(_editor.text))
            .arg(_editor.selection.location)
            .arg(_editor.selection.length)
            .arg(types.join(QLatin1String(", ")));
    }
    if (command == QLatin1String("grant") || command == QLatin1String("revoke")) {
        const bool grant = command == QLatin1String("grant");
        if (rest == QLatin1String("accessibility")) {
            _permissions.accessibilityTrusted = grant;
        } else if (rest == QLatin1String("input-monitoring")) {
            // Revoking sets Denied, but the permissions command compares with Granted, so every
            // other value is shown as revoked too.
            _permissions.listenAccess = grant ? platform::ListenEventAccess::Granted : platform::ListenEventAccess::Denied;
        } else if (rest == QLatin1String("microphone") && !_audio) {
            return QStringLiteral("error: the desktop has no microphones yet");
        } else if (rest == QLatin1String("microphone")) {
            _audio->authorization = grant ? platform::MicrophoneAuthorization::authorized
                                          : platform::MicrophoneAuthorization::denied;
        } else {
            return QStringLiteral("error: %1 takes accessibility, input-monitoring or microphone").arg(command);
        }
        return QStringLiteral("ok");
    }
    // Before facilities has run there is no gate, and the microphone is shown as revoked.
    if (command == QLatin1String("permissions")) {
        return QStringLiteral("accessibility=%1 input-monitoring=%2 microphone=%3")
            .arg(QLatin1String(grantedOrNot(_permissions.accessibilityTrusted)),
                 QLatin1String(grantedOrNot(_permissions.listenAccess == platform::ListenEventAccess::Granted)),
                 QLatin1String(grantedOrNot(_audio && _audio->authorization == platform::MicrophoneAuthorization::authorized)));
    }
    // An empty line, or one of blanks only, also gets the help.
    if (command == QLatin1String("help") || command.isEmpty()) {
        return QString::fromLatin1(kHelp);
    }
    return QStringLiteral("error: unknown command %1 (try help)").arg(quoted(command));
}

// Reading starts once the thread's event loop runs. The desktop is held by reference and must
// outlive the console; the notifier is a child and goes with it, while the descriptor is not
// closed here.
SimulatedDesktopConsole::SimulatedDesktopConsole(SimulatedDesktop &desktop, int fd,
                                                 std::function<void(const QString &)> reply, QObject *parent)
    : QObject(parent)
    , _desktop(desktop)
    , _fd(fd)
    , _reply(std::move(reply))
    , _notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(_notifier, &QSocketNotifier::activated, this, &SimulatedDesktopConsole::readLines);
}

void SimulatedDesktopConsole::readLines()
{
    char buffer[4096];
    // One read per activation: a second could block when nothing is left, and remaining input
    // activates the notifier again.
    const ssize_t count = ::read(_fd, buffer, sizeof buffer);
    if (count <= 0) {
        // The input has ended; the desktop stays as it is.
        _notifier->setEnabled(false);
        return;
    }
    _pending.append(buffer, count);
    qsizetype newline = 0;
    // A read can end anywhere: after "tap a\nta" the first command runs and "ta" waits in _pending
    // for the rest. Decoding whole lines only also keeps a UTF-8 character split between two reads
    // intact.
    while ((newline = _pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(_pending.left(newline));
        // Removed before it runs, so that a reply which re-enters the event loop, and with it this
        // method, does not meet the same line again.
        _pending.remove(0, newline + 1);
        _reply(_desktop.execute(line));
    }
}

} // namespace qv
