#include "text_insertion_channel_adapter.h"

#include "apps/desktop/native/paste_route_keyboard.h"
#include "apps/desktop/native/text_targets.h"
#include "platform/pasteboard/paste_route.h"
#include "platform/workspace/workspace.h"
#include "runtime/async/stream.h"

#include <QCborArray>

#include <utility>

namespace qv {

namespace {

// The answer a target hands to its callback, awaited by the call that asked. Only the
// callback holds the producing end: a target that lets the callback go unanswered (its
// clipboard helper went at quit) closes the stream, so the call ends instead of waiting
// for ever.
template <typename T>
struct PendingAnswer {
    struct Producer {
        StreamController<T> controller = StreamController<T>::single();
        ~Producer() { controller.close(); }
    };
    std::shared_ptr<Producer> producer = std::make_shared<Producer>();
    Stream<T> stream = producer->controller.stream();

    std::function<void(T)> callback()
    {
        return [producer = std::exchange(producer, {})](T value) {
            if (!producer->controller.isClosed()) {
                producer->controller.add(std::move(value));
            }
        };
    }
};

QCborValue optionalString(const std::optional<QString> &text)
{
    return text ? QCborValue(*text) : QCborValue(nullptr);
}

} // namespace

TextInsertionChannelAdapter::TextInsertionChannelAdapter(BinaryMessenger &messenger, TextInsertionFacilities facilities,
                                                         QWidget *mainWindow)
    : _facilities(facilities)
    , _mainWindow(mainWindow)
    , _clipboard(std::make_shared<Clipboard>(facilities.pasteboard, facilities.primarySelection, facilities.keyboard,
                                             facilities.clock, facilities.log))
    , _reader(facilities.workspace, facilities.accessibility)
    , _kinds(std::make_shared<TextTargetKindMemory>())
    , _channel(QStringLiteral("quorvane/text_insertion"), messenger)
{
    _channel.setMethodCallHandler([this](MethodCall call) { return answer(std::move(call)); });
    for (platform::PasteRoute *route : _facilities.pasteRoutes) {
        auto keyboard = std::make_shared<PasteRouteKeyboard>(*route);
        _routeClipboards.push_back(std::make_shared<Clipboard>(route->clipboard(), facilities.primarySelection, *keyboard,
                                                               facilities.clock, facilities.log));
        _routeKeyboards.push_back(std::move(keyboard));
    }
}

TextInsertionChannelAdapter::~TextInsertionChannelAdapter() = default;

std::unique_ptr<TextTarget> TextInsertionChannelAdapter::frontmostTarget()
{
    const auto frontmost = _facilities.workspace.frontmostApplication();
    if (frontmost && frontmost->pid == _facilities.workspace.currentApplication().pid) {
        return std::make_unique<OwnAppTextTarget>(_mainWindow.data(), _facilities.log);
    }
    // No X window has the focus on a Wayland session: a native Wayland one has it.
    if (_facilities.waylandSession && !_facilities.workspace.frontWindow()) {
        std::vector<WaylandAppTextTarget::Route> routes;
        for (std::size_t i = 0; i < _facilities.pasteRoutes.size(); ++i) {
            routes.push_back({_facilities.pasteRoutes[i], _routeClipboards[i]});
        }
        return std::make_unique<WaylandAppTextTarget>(_reader, std::move(routes), _facilities.log);
    }
    return std::make_unique<OtherAppTextTarget>(_facilities.workspace, _reader, _clipboard, _facilities.hold, _kinds);
}

QCoro::Task<QCborValue> TextInsertionChannelAdapter::answer(MethodCall call)
{
    const QString method = call.method;
    if (method == QLatin1String("selectedText")) {
        const std::unique_ptr<TextTarget> target = frontmostTarget();
        PendingAnswer<std::optional<QString>> selection;
        target->selectedText(selection.callback());
        const std::optional<QString> text = co_await selection.stream.first();
        co_return optionalString(text);
    }
    if (method == QLatin1String("textAround")) {
        const std::unique_ptr<TextTarget> target = frontmostTarget();
        PendingAnswer<std::optional<std::pair<QString, QString>>> context;
        target->textAround(context.callback());
        const std::optional<std::pair<QString, QString>> around = co_await context.stream.first();
        if (!around) {
            co_return QCborValue(nullptr);
        }
        co_return QCborArray{around->first, around->second};
    }
    if (method == QLatin1String("insertText") && call.arguments.isString()) {
        const std::unique_ptr<TextTarget> target = frontmostTarget();
        PendingAnswer<std::optional<QString>> insertion;
        target->insert(call.arguments.toString(), insertion.callback());
        const std::optional<QString> code = co_await insertion.stream.first();
        if (code) {
            throw PlatformException(*code, QStringLiteral("Text was not inserted."), QCborValue(nullptr));
        }
        co_return QCborValue(nullptr);
    }
    throw MethodNotImplemented(QStringLiteral("quorvane/text_insertion"), method);
}

} // namespace qv
