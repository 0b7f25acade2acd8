#include "platform/keyboard/evdev_key_codes.h"
#include "platform/keyboard/real/evdev_keyboard.h"
#include "platform/keyboard/real/keyboard_devices_source.h"

#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace {

// One line per key event: "flags <key code> <held flags>", "down <characters>",
// "repeat <characters>", "up <characters>".
std::string describe(const KeyEvent &event)
{
    std::string flags;
    for (const auto &[flag, name] : {std::pair{ModifierFlag::Control, "C"}, std::pair{ModifierFlag::Option, "A"},
                                     std::pair{ModifierFlag::Shift, "S"}, std::pair{ModifierFlag::Command, "M"}}) {
        if (event.modifierFlags.testFlag(flag)) {
            flags += name;
        }
    }
    switch (event.type) {
    case KeyEventType::FlagsChanged:
        return "flags " + std::to_string(event.keyCode) + " " + flags;
    case KeyEventType::KeyDown:
        return (event.isRepeat ? "repeat " : "down ") + event.characters.value_or(QStringLiteral("?")).toStdString();
    case KeyEventType::KeyUp:
        return "up " + event.characters.value_or(QStringLiteral("?")).toStdString();
    }
    return "?";
}

struct Record {
    unsigned short type;
    unsigned short code;
    int value;
};

// Each key event followed by its SYN_REPORT, as a keyboard reports it.
std::vector<Record> keys(std::initializer_list<std::pair<unsigned short, int>> presses)
{
    std::vector<Record> records;
    for (const auto &[code, value] : presses) {
        records.push_back({EV_MSC, MSC_SCAN, 0x700e0});
        records.push_back({EV_KEY, code, value});
        records.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return records;
}

std::vector<Record> operator+(std::vector<Record> a, const std::vector<Record> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The recorded stream of a keyboard device, as a file of input_event records read
// through a descriptor in pieces that split records, and what the decoder makes of it.
TEST(EvdevKeyDecoder, TurnsARecordedDeviceStreamIntoKeyEvents)
{
    qputenv("XKB_DEFAULT_RULES", "evdev");
    qputenv("XKB_DEFAULT_MODEL", "pc105");
    qputenv("XKB_DEFAULT_LAYOUT", "us");
    const std::vector<Record> dropped{{EV_SYN, SYN_DROPPED, 0}, {EV_KEY, KEY_LEFTMETA, 0}, {EV_SYN, SYN_REPORT, 0}};
    struct Row {
        const char *name;
        std::vector<Record> records;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"Control+Super held and let go: modifiers alone, with their repeats",
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTMETA, 1}, {KEY_LEFTMETA, 2}, {KEY_LEFTMETA, 2}, {KEY_LEFTMETA, 0}, {KEY_LEFTCTRL, 0}}),
         {"flags 59 C", "flags 55 CM", "flags 55 C", "flags 59 "}},
        {"right-hand modifiers have their own codes", keys({{KEY_RIGHTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}, {KEY_RIGHTCTRL, 0}}),
         {"flags 62 C", "flags 61 CA", "flags 61 C", "flags 62 "}},
        {"a letter types unshifted, repeats marked", keys({{KEY_LEFTSHIFT, 1}, {KEY_D, 1}, {KEY_D, 2}, {KEY_D, 0}, {KEY_LEFTSHIFT, 0}}),
         {"flags 56 S", "down d", "repeat d", "up d", "flags 56 "}},
        {"a release whose press came before the reader looked is nothing", keys({{KEY_LEFTCTRL, 0}, {KEY_A, 0}}), {}},
        {"lost events let go of every held key, and the rest of the lost report is ignored",
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTMETA, 1}}) + dropped + keys({{KEY_LEFTMETA, 1}}),
         {"flags 59 C", "flags 55 CM", "flags 59 M", "flags 55 ", "flags 55 M"}},
    };
    for (const Row &row : rows) {
        QTemporaryFile recording;
        ASSERT_TRUE(recording.open());
        for (const Record &record : row.records) {
            input_event event{};
            event.time.tv_sec = 1700000000;
            event.type = record.type;
            event.code = record.code;
            event.value = record.value;
            recording.write(reinterpret_cast<const char *>(&event), sizeof event);
        }
        recording.flush();
        std::vector<std::string> events;
        EvdevKeyDecoder decoder([&events](const KeyEvent &event) { events.push_back(describe(event)); }, {});
        const int fd = ::open(QFile::encodeName(recording.fileName()).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char piece[7]; // shorter than a record: every record arrives split
        ssize_t got = 0;
        while ((got = ::read(fd, piece, sizeof piece)) > 0) {
            decoder.feed(piece, std::size_t(got));
        }
        ::close(fd);
        EXPECT_EQ(events, row.events) << row.name;
    }
}

// The push-to-talk combination watched on a recorded device stream: what the decoder makes
// of the records, matched by the shortcut monitor's rules.
TEST(KeyboardDevicesCombo, FindsTheCombinationInARecordedStream)
{
    qputenv("XKB_DEFAULT_RULES", "evdev");
    qputenv("XKB_DEFAULT_MODEL", "pc105");
    qputenv("XKB_DEFAULT_LAYOUT", "us");
    struct Row {
        const char *name;
        QStringList combination;
        std::vector<Record> records;
        std::vector<PushToTalkEdge> edges;
    };
    using enum PushToTalkEdge;
    const Row rows[] = {
        {"Control+Super held, repeated and let go", {"Control", "Meta"},
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTMETA, 1}, {KEY_LEFTMETA, 2}, {KEY_LEFTMETA, 2}, {KEY_LEFTMETA, 0}, {KEY_LEFTCTRL, 0}}),
         {pressed, released}},
        {"the right-hand keys count too", {"Control", "Meta"},
         keys({{KEY_RIGHTMETA, 1}, {KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}, {KEY_RIGHTMETA, 0}}), {pressed, released}},
        {"typing while a modifier-only combination is held changes nothing", {"Control", "Meta"},
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTMETA, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTCTRL, 0}}), {pressed, released}},
        {"another key spoils a letter combination until a modifier is let go", {"Control", "D"},
         keys({{KEY_LEFTCTRL, 1}, {KEY_D, 1}, {KEY_D, 2}, {KEY_B, 1}, {KEY_B, 0}, {KEY_D, 0}, {KEY_D, 1}, {KEY_D, 0},
               {KEY_LEFTCTRL, 0}, {KEY_LEFTCTRL, 1}, {KEY_D, 1}, {KEY_D, 0}, {KEY_LEFTCTRL, 0}}),
         {pressed, cancelled, pressed, released}},
        {"lost events release a held combination",
         {"Control", "Meta"},
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTMETA, 1}}) + std::vector<Record>{{EV_SYN, SYN_DROPPED, 0}},
         {pressed, released}},
    };
    for (const Row &row : rows) {
        std::vector<PushToTalkEdge> edges;
        ComboMatcher matcher([&edges](PushToTalkEdge edge) { edges.push_back(edge); });
        matcher.setCombo(row.combination);
        EvdevKeyDecoder decoder([&matcher](const KeyEvent &event) { matcher.handle(event); }, {});
        for (const Record &record : row.records) {
            input_event event{};
            event.type = record.type;
            event.code = record.code;
            event.value = record.value;
            decoder.feed(reinterpret_cast<const char *>(&event), sizeof event);
        }
        EXPECT_EQ(edges, row.edges) << row.name;
    }
}

// The key codes keystrokes go out with name the same places the key monitor reads: every
// key of the table read back through the decoder is the key that was sent.
TEST(EvdevKeyCodes, SendTheKeysTheMonitorReads)
{
    qputenv("XKB_DEFAULT_RULES", "evdev");
    qputenv("XKB_DEFAULT_MODEL", "pc105");
    qputenv("XKB_DEFAULT_LAYOUT", "us");
    std::vector<quint16> keys;
    for (quint16 key = 0; key <= 53; ++key) {
        keys.push_back(key);
    }
    keys.push_back(VirtualKey::insert);
    for (quint16 key : keys) {
        const std::optional<int> code = evdevKeyForVirtualKey(key);
        if (!code) {
            EXPECT_TRUE(key == 10 || key == 52) << key << " has a place on the keyboard";
            continue;
        }
        std::vector<KeyEvent> events;
        EvdevKeyDecoder decoder([&events](const KeyEvent &event) { events.push_back(event); }, {});
        input_event press{};
        press.type = EV_KEY;
        press.code = static_cast<unsigned short>(*code);
        press.value = 1;
        decoder.feed(reinterpret_cast<const char *>(&press), sizeof press);
        ASSERT_EQ(events.size(), 1u) << key;
        EXPECT_EQ(events[0].keyCode, key) << "evdev " << *code;
    }
    // The paste keystroke as the portal gets it: Command is Control on Linux.
    EXPECT_EQ(evdevKeystroke(VirtualKey::v, ModifierFlag::Command), (QList<int>{KEY_LEFTCTRL, KEY_V}));
    EXPECT_EQ(evdevKeystroke(VirtualKey::v, ModifierFlag::Control | ModifierFlag::Shift),
              (QList<int>{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V}));
    EXPECT_EQ(evdevKeystroke(VirtualKey::insert, ModifierFlag::Shift), (QList<int>{KEY_LEFTSHIFT, KEY_INSERT}));
    EXPECT_EQ(evdevKeystroke(VirtualKey::v, ModifierFlag::Function), std::nullopt);
}

} // namespace
} // namespace qv::platform
