#include "dictation_shortcut_repository.h"

namespace qv {

DictationShortcutRepository::DictationShortcutRepository(BinaryMessenger &messenger,
                                                         PushToTalkShortcutService &shortcuts, Clock &clock,
                                                         std::weak_ptr<ErrorReporter> errors)
    : _service(messenger, shortcuts, std::move(errors)),
      _commands(StreamController<DictationShortcutCommand>::broadcast(Delivery::Async)),
      _demoCommands(StreamController<DictationShortcutCommand>::broadcast(Delivery::Async)),
      // Fed from `changed`, which already delivers on a later turn.
      _shortcuts(StreamController<KeyCombo>::broadcast(Delivery::Sync)),
      _binding(clock, {
                          .onStart = [this] { add(DictationShortcutCommand::start); },
                          .onStop = [this] { add(DictationShortcutCommand::stop); },
                          .onLock = [this] { add(DictationShortcutCommand::lock); },
                          .onDiscard = [this] { add(DictationShortcutCommand::discard); },
                      })
{
    // The label stream has no use for failed hand-overs; the commands stream reports them.
    _shortcutsFeed = _service.changed().listen([this](const DictationShortcutService::Signal &) {
        _shortcuts.add(_service.shortcut());
    }, [](std::exception_ptr) {}, [this] { _shortcuts.close(); });
}

DictationShortcutRepository::~DictationShortcutRepository() = default;

void DictationShortcutRepository::initialize()
{
    if (_initialized) {
        return;
    }
    _initialized = true;
    auto forwardError = [this](std::exception_ptr error) {
        if (!_commands.isClosed()) {
            _commands.addError(error);
        }
    };
    _subscriptions.push_back(_service.pressed().listen([this](const bool &isPressed) { _binding.handle(isPressed); },
                                                       forwardError));
    _subscriptions.push_back(
        _service.cancelled().listen([this](const DictationShortcutService::Signal &) { _binding.cancel(); },
                                    forwardError));
    _subscriptions.push_back(
        _service.changed().listen([this](const DictationShortcutService::Signal &) { _binding.reset(); },
                                  forwardError));
}

Stream<DictationShortcutCommand> DictationShortcutRepository::commands() const { return _commands.stream(); }

Stream<DictationShortcutCommand> DictationShortcutRepository::demoCommands() const
{
    return _demoCommands.stream();
}

Stream<bool> DictationShortcutRepository::pressed() const { return _service.pressed(); }

Stream<DictationShortcutService::Signal> DictationShortcutRepository::unseen() const { return _service.unseen(); }

Stream<KeyCombo> DictationShortcutRepository::shortcuts() const { return _shortcuts.stream(); }

KeyCombo DictationShortcutRepository::shortcut() const { return _service.shortcut(); }

void DictationShortcutRepository::setDemoMode(bool demoMode)
{
    if (demoMode == _demoMode) {
        return;
    }
    _binding.reset();
    _demoMode = demoMode;
}

void DictationShortcutRepository::lock() { _binding.lock(); }

void DictationShortcutRepository::unlock() { _binding.unlock(); }

QCoro::Task<void> DictationShortcutRepository::dispose()
{
    _binding.reset();
    for (StreamSubscription &subscription : _subscriptions) {
        subscription.cancel();
    }
    _subscriptions.clear();
    co_await _service.dispose();
    _commands.close();
    _demoCommands.close();
}

void DictationShortcutRepository::add(DictationShortcutCommand command)
{
    StreamController<DictationShortcutCommand> &target = _demoMode ? _demoCommands : _commands;
    if (!target.isClosed()) {
        target.add(command);
    }
}

} // namespace qv
