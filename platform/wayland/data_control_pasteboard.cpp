/*
 * Reads, writes and watches the Wayland clipboard through the wlr data-control protocol.
 * Compositor events arrive through a socket notifier or a roundtrip and update `State`, which
 * tracks the offers, the current selection and this application's own source. Reads are answered
 * from the stored items while that source stands, otherwise through a pipe from the client that
 * owns the selection. Writes and clears raise the change count themselves and note that one
 * selection event is to come, so it is not counted twice. Once the connection is lost `_state` is
 * null and the clipboard reads as empty.
 */
#include "data_control_pasteboard.h"

#include "seat_connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace qv::platform {

namespace {

// How long another client has to hand over, or take in, the clipboard's bytes.
constexpr std::chrono::milliseconds kTransferLimit{2000};
// The most bytes read from another client's clipboard.
constexpr qint64 kLargestRead = 64 * 1024 * 1024;

// The names under which plain text goes between Wayland and X clients.
const QStringList &textMimeTypes()
{
    // The order is a preference: `wireType` takes the first of these an offer has, so the name
    // that states UTF-8 comes before the vaguer ones.
    static const QStringList types{QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
                                   QStringLiteral("UTF8_STRING"), QStringLiteral("TEXT"), QStringLiteral("STRING")};
    return types;
}

bool isText(const QString &mime)
{
    return textMimeTypes().contains(mime);
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative timeout as "wait for ever". A deadline 5 ms in
    // the past gives 0, which makes poll only look and return.
    return int(std::max<long long>(left.count(), 0));
}

// Writes all of `bytes` to `fd` within the transfer bound; gives up on a reader that
// stops reading.
void writeAll(int fd, const QByteArray &bytes)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // One deadline for the whole transfer, so a reader taking a few bytes at a time cannot stretch
    // it. The descriptor is non-blocking because a plain write to a full pipe would wait without
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The pipe is full: wait until the reader has made room, but no longer than the time left.
        if (n < 0 && errno == EAGAIN) {
            pollfd wanted{fd, POLLOUT, 0};
            if (::poll(&wanted, 1, remainingMs(deadline)) > 0) {
                continue;
            }
        }
        return;
    }
}

// Reads until the writing side closes. An immediate end gives an empty array, a valid empty
// content; a timeout, an error or too many bytes gives nothing, and what was read so far is
// dropped.
std::optional<QByteArray> readAll(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
    QByteArray bytes;
    char buffer[16384];
    while (true) {
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the time ran out before the other client wrote or closed its end.
        if (ready <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        // The end is seen only when every copy of the write end is closed, which is why `data`
        // closes its own before calling this.
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, n);
        // Checked after appending, so the array passes the limit by at most one buffer (16384
        // bytes) before the read is given up; exactly 64 MiB is still accepted.
        if (bytes.size() > kLargestRead) {
            return std::nullopt;
        }
    }
}

} // namespace

// Everything tied to one connection. The listeners get its address as their data pointer, so the
// object must stay where it is while any proxy lives.
struct DataControlPasteboard::State {
    explicit State(const QString &display)
        : connection(display, zwlr_data_control_manager_v1_interface, 1)
    {
    }

    // Declared first and therefore destroyed last: the destructor's body still needs an open
    // connection to destroy the proxies.
    WaylandSeatConnection connection;
    DataControlPasteboard *owner = nullptr;
    zwlr_data_control_device_v1 *device = nullptr;
    // Offers as they are announced, with their types.
    std::map<zwlr_data_control_offer_v1 *, QStringList> offers;
    // Points at a key of `offers`, which holds the proxy for destruction; null when the clipboard
    // is empty.
    zwlr_data_control_offer_v1 *selection = nullptr;
    // What this application offers, while it holds the clipboard.
    zwlr_data_control_source_v1 *source = nullptr;
    std::vector<PasteboardItem> written;
    // Selection events still to come for this application's own writes and clears.
    int ownChanges = 0;

    ~State()
    {
        for (auto &[offer, types] : offers) {
            zwlr_data_control_offer_v1_destroy(offer);
        }
        if (source) {
            zwlr_data_control_source_v1_destroy(source);
        }
        if (device) {
            zwlr_data_control_device_v1_destroy(device);
        }
    }

    // The types this application offers: those of all its items, once each.
    QStringList ownTypes() const
    {
        QStringList types;
        for (const PasteboardItem &item : written) {
            for (const QString &type : item.types()) {
                if (!types.contains(type)) {
                    types << type;
                }
            }
        }
        return types;
    }
    // The first of this application's items with `type` answers it (a promise is kept now).
    std::optional<QByteArray> readOwn(const QString &type) const
    {
        for (const PasteboardItem &item : written) {
            if (item.types().contains(type)) {
                return item.read(type);
            }
        }
        return std::nullopt;
    }

    // The type a reader of `type` asks the offer for.
    std::optional<QString> wireType(const QString &type) const
    {
        // A null selection is never a key of `offers`, so an empty clipboard ends here too.
        const auto found = offers.find(selection);
        if (found == offers.end()) {
            return std::nullopt;
        }
        if (found->second.contains(type)) {
            return type;
        }
        // A request for plain text settles for another text name: an offer with "STRING" and
        // "text/plain" is asked for "text/plain", which stands earlier in the list.
        if (type == PasteboardType::string()) {
            for (const QString &text : textMimeTypes()) {
                if (found->second.contains(text)) {
                    return text;
                }
            }
        }
        return std::nullopt;
    }

    // The types of the selection, plain text under its one name.
    QStringList selectionTypes() const
    {
        // While our source stands the items themselves are asked; the offer the compositor
        // announces for them would list plain text under all its wire names.
        if (source) {
            return ownTypes();
        }
        const auto found = offers.find(selection);
        if (found == offers.end()) {
            return {};
        }
        QStringList types;
        for (const QString &type : found->second) {
            // The text names fold into one: "UTF8_STRING", "text/plain", "image/png" become the
            // string type and "image/png".
            const QString named = isText(type) ? PasteboardType::string() : type;
            if (!types.contains(named)) {
                types << named;
            }
        }
        return types;
    }

    static void offerType(void *data, zwlr_data_control_offer_v1 *offer, const char *mime)
    {
        static_cast<State *>(data)->offers[offer] << QString::fromUtf8(mime);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{offerType};

    // Announces a new offer before its types. The listener has to be attached right here, or the
    // type events that follow would be lost; the empty entry makes sure that an offer without
    // types is destroyed as well.
    static void dataOffer(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        auto *state = static_cast<State *>(data);
        state->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, state);
    }
    // The clipboard has a new content, or none when `offer` is null. The previous offer is of no
    // use any more and is destroyed, unless the same one is announced again.
    static void selectionChanged(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        auto *state = static_cast<State *>(data);
        if (state->selection && state->selection != offer) {
            state->offers.erase(state->selection);
            zwlr_data_control_offer_v1_destroy(state->selection);
        }
        state->selection = offer;
        // Our own change was counted when it was made. A write at count 4 makes it 5 and
        // `ownChanges` 1; its event only brings `ownChanges` back to 0, and another client's copy
        // then makes the count 6.
        if (state->ownChanges > 0) {
            --state->ownChanges;
        } else {
            ++state->owner->_changeCount;
        }
    }
    // The compositor has retired the device. With `device` null, `writeItems` returns false and
    // `clearContents` only counts.
    static void finished(void *data, zwlr_data_control_device_v1 *)
    {
        auto *state = static_cast<State *>(data);
        zwlr_data_control_device_v1_destroy(state->device);
        state->device = nullptr;
    }
    // Only the clipboard is served here, so the offer of the primary selection is destroyed at
    // once instead of staying in `offers`.
    static void primarySelection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        if (offer) {
            static_cast<State *>(data)->offers.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        }
    }
    static constexpr zwlr_data_control_device_v1_listener deviceListener{dataOffer, selectionChanged, finished, primarySelection};

    // Another client wants our content. Closing the descriptor tells it that the content is
    // complete, so that happens on every path, also when there is nothing to send or the source
    // has been replaced.
    static void send(void *data, zwlr_data_control_source_v1 *source, const char *mime, int32_t fd)
    {
        auto *state = static_cast<State *>(data);
        const QString asked = QString::fromUtf8(mime);
        if (source == state->source) {
            // Plain text was offered under several names, so a request for "UTF8_STRING" is
            // answered from the string type, unless an item carries exactly the name asked for.
            const QString type = isText(asked) && !state->ownTypes().contains(asked) ? PasteboardType::string() : asked;
            if (const std::optional<QByteArray> bytes = state->readOwn(type)) {
                writeAll(fd, *bytes);
            }
        }
        ::close(fd);
    }
    // Our source no longer holds the clipboard. The items are forgotten, and reads go to the
    // selection's offer from then on.
    static void cancelled(void *data, zwlr_data_control_source_v1 *source)
    {
        auto *state = static_cast<State *>(data);
        if (source == state->source) {
            state->source = nullptr;
            state->written.clear();
        }
        zwlr_data_control_source_v1_destroy(source);
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};
};

DataControlPasteboard::DataControlPasteboard(const QString &display, QObject *parent) : QObject(parent)
{
    auto state = std::make_unique<State>(display);
    // Needed before the roundtrip below, whose selection event already raises the owner's change
    // count.
    state->owner = this;
    // `_state` stays null, and the other methods take that as a clipboard that is empty and cannot
    // be written.
    if (!state->connection.usable()) {
        return;
    }
    state->device = zwlr_data_control_manager_v1_get_data_device(state->connection.global<zwlr_data_control_manager_v1>(),
                                                                 state->connection.seat());
    zwlr_data_control_device_v1_add_listener(state->device, &State::deviceListener, state.get());
    // The current selection, before anyone reads it.
    wl_display_roundtrip(state->connection.display());
    _state = std::move(state);
    _notifier = new QSocketNotifier(wl_display_get_fd(_state->connection.display()), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { dispatch(); });
}

DataControlPasteboard::~DataControlPasteboard() = default;

void DataControlPasteboard::dispatch()
{
    if (!_state) {
        return;
    }
    wl_display *display = _state->connection.display();
    // Succeeds only while no events are queued, and must then be followed by a read. Otherwise the
    // queued events are dispatched first, and the socket is read at a later call.
    if (wl_display_prepare_read(display) == 0) {
        wl_display_read_events(display);
    }
    if (wl_display_dispatch_pending(display) < 0) {
        // The compositor went away: no clipboard any more.
        _notifier->setEnabled(false);
        // Destroys the proxies and then the connection; the notifier is switched off before that,
        // since its descriptor goes with the connection.
        _state.reset();
        return;
    }
    // Listeners may have queued requests, such as destroying an old offer.
    flush();
}

void DataControlPasteboard::flush()
{
    if (_state) {
        wl_display_flush(_state->connection.display());
    }
}

// At most one entry: a Wayland selection is a single offer, so the types of several written items
// come back merged into one list.
std::vector<QStringList> DataControlPasteboard::itemTypes() const
{
    if (!_state) {
        return {};
    }
    // Takes in the selection events already on their way, so the answer matches what the
    // compositor holds now.
    wl_display_roundtrip(_state->connection.display());
    const QStringList types = _state ? _state->selectionTypes() : QStringList();
    if (types.isEmpty()) {
        return {};
    }
    return {types};
}

// Item 0 is the only one there is. The source is looked at after the roundtrip, because that may
// have brought the news that another client took the clipboard. Reading from another client blocks
// for up to the transfer limit.
std::optional<QByteArray> DataControlPasteboard::data(std::size_t item, const QString &type)
{
    if (!_state || item != 0) {
        return std::nullopt;
    }
    wl_display_roundtrip(_state->connection.display());
    if (!_state) {
        return std::nullopt;
    }
    if (_state->source) {
        // Our own offer: answered here, since the compositor would ask this very connection.
        return _state->readOwn(type);
    }
    const std::optional<QString> wire = _state->wireType(type);
    if (!wire) {
        return std::nullopt;
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    zwlr_data_control_offer_v1_receive(_state->selection, wire->toUtf8().constData(), pipe[1]);
    // The request must leave before the wait: unsent, the other client would never write and the
    // read would run into its time limit.
    flush();
    ::close(pipe[1]);
    const std::optional<QByteArray> bytes = readAll(pipe[0]);
    ::close(pipe[0]);
    return bytes;
}

std::optional<QString> DataControlPasteboard::string()
{
    const std::optional<QByteArray> bytes = data(0, PasteboardType::string());
    if (!bytes) {
        return std::nullopt;
    }
    return QString::fromUtf8(*bytes);
}

// Counts as a change even without a connection. Our items are dropped at once rather than when the
// compositor answers, so reads straight afterwards do not find them.
void DataControlPasteboard::clearContents()
{
    ++_changeCount;
    if (!_state || !_state->device) {
        return;
    }
    if (_state->source) {
        zwlr_data_control_source_v1_destroy(_state->source);
        _state->source = nullptr;
        _state->written.clear();
    }
    // Matches the one selection event this request brings; `selectionChanged` takes it off again.
    ++_state->ownChanges;
    zwlr_data_control_device_v1_set_selection(_state->device, nullptr);
    flush();
}

// Offers the items' types only; the bytes are fetched when a reader asks. Returns false, with the
// count unchanged, when there is no device or nothing to write.
bool DataControlPasteboard::writeItems(const std::vector<PasteboardItem> &items)
{
    if (!_state || !_state->device || items.empty()) {
        return false;
    }
    zwlr_data_control_source_v1 *source = zwlr_data_control_manager_v1_create_data_source(
        _state->connection.global<zwlr_data_control_manager_v1>());
    zwlr_data_control_source_v1_add_listener(source, &State::sourceListener, _state.get());
    // Set before the loop, as `ownTypes` collects from it.
    _state->written = items;
    for (const QString &type : _state->ownTypes()) {
        if (type == PasteboardType::string()) {
            // Plain text is announced under all its names, so that clients knowing just one of
            // them can paste it; `send` maps them back.
            for (const QString &text : textMimeTypes()) {
                zwlr_data_control_source_v1_offer(source, text.toUtf8().constData());
            }
        } else {
            zwlr_data_control_source_v1_offer(source, type.toUtf8().constData());
        }
    }
    if (_state->source) {
        zwlr_data_control_source_v1_destroy(_state->source);
    }
    // Set before the request goes out, because `send` and `cancelled` compare against it to tell
    // the current source from a replaced one.
    _state->source = source;
    ++_state->ownChanges;
    ++_changeCount;
    zwlr_data_control_device_v1_set_selection(_state->device, source);
    flush();
    return true;
}

} // namespace qv::platform
