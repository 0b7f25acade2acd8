#pragma once

// An authentication agent of the test's own for polkit, on the system bus as root: where a
// desktop's agent would show an administrator polkit's question, it counts the question
// and answers it as the test says, at once or after a while. It speaks for the processes
// it is registered for, as an agent of a desktop session speaks for the session's.

#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

namespace qv::test {

class PolkitTestAgent : public QObject {
    Q_OBJECT

public:
    enum class Answer {
        // The administrator authenticates: polkit authorises the process.
        approve,
        // The administrator closes the dialog: pkexec ends with "dismissed".
        dismiss,
    };

    PolkitTestAgent();
    ~PolkitTestAgent() override;

    // On the system bus, its object registered.
    bool connected() const;
    // Answers polkit's questions for process `pid` from now on; false when polkit refused
    // the registration (or the process is gone). Once per process.
    bool speakFor(qint64 pid);
    // How the next questions are answered, after `delay`.
    void answerWith(Answer answer, std::chrono::milliseconds delay = {});
    // The questions polkit asked so far, and whether one waits for its answer now.
    int questions() const { return _questions; }
    bool asking() const { return !_waiting.isEmpty(); }
    // The text of polkit's last question.
    const QString &lastMessage() const { return _lastMessage; }
    // polkit's last refusal of a registration or of an answer.
    const QString &lastError() const { return _lastError; }

private:
    class Endpoint;
    friend class Endpoint;

    // BeginAuthentication: counted, answered as set. CancelAuthentication: forgotten.
    void begin(const QDBusMessage &message);
    void cancel(const QDBusMessage &message);
    void answer(const QDBusMessage &message);

    std::unique_ptr<Endpoint> _endpoint;
    bool _registered = false;
    QSet<qint64> _processes;
    Answer _answer = Answer::approve;
    std::chrono::milliseconds _delay{0};
    int _questions = 0;
    QList<QString> _waiting;
    QString _lastMessage;
    QString _lastError;
};

} // namespace qv::test
