// Where the keyboard focus goes when pages come and go, and what the keys do on the app's
// own controls, in a window on the offscreen platform.

#include "packages/common/widgets/keyboard_navigation.h"
#include "testkit/keyboard.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

using test::focusName;
using test::press;
using test::pumpUntil;

struct Window {
    Window()
    {
        widget->resize(300, 300);
        new QVBoxLayout(widget.get());
        test::activate(widget.get());
    }
    QPushButton *button(const char *name, QWidget *parent)
    {
        auto *button = new QPushButton(QString::fromLatin1(name), parent);
        button->setObjectName(QString::fromLatin1(name));
        parent->layout()->addWidget(button);
        button->show();
        return button;
    }
    QWidget *page(QWidget *parent)
    {
        auto *page = new QWidget(parent);
        new QVBoxLayout(page);
        parent->layout()->addWidget(page);
        page->show();
        return page;
    }
    std::unique_ptr<QWidget> widget = std::make_unique<QWidget>();
};

// A gate's page whose content comes later (a spinner first): the content's own choice of
// its first control wins over the gate's waiting for any control, as signing in into the
// onboarding does; while waiting, the gate leaves alone what the user chose meanwhile.
TEST(KeyboardNavigation, ANewPageBeginsAtItsFirstControlOnceItIsThere)
{
    struct Case {
        const char *name;
        bool innerChooses;   // the inner page names its first control (an onboarding step)
        bool userMovesFirst; // the user puts the focus into the outer page before the content comes
        const char *focus;
    };
    const Case cases[] = {
        {"the inner page's choice", true, false, "second"},
        {"the first control, when nobody chooses", false, false, "first"},
        {"the user's own choice", false, true, "elsewhere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        QWidget *outer = w.page(w.widget.get());
        QPushButton *elsewhere = c.userMovesFirst ? w.button("elsewhere", outer) : nullptr;
        if (elsewhere) {
            elsewhere->setEnabled(false);
        }
        focusFirstControl(outer);
        test::pumpPending();
        EXPECT_EQ(focusName(), QStringLiteral("(none)")) << "nothing to focus yet";
        if (elsewhere) {
            elsewhere->setEnabled(true);
            elsewhere->setFocus(Qt::MouseFocusReason);
        }
        auto *inner = new QWidget;
        new QVBoxLayout(inner);
        w.button("first", inner);
        QPushButton *second = w.button("second", inner);
        if (c.innerChooses) {
            QPointer<QPushButton> chosen(second);
            focusFirstControl(inner, [chosen] { return chosen.data(); });
        }
        outer->layout()->addWidget(inner);
        inner->show();
        EXPECT_TRUE(pumpUntil([&] { return focusName() == QString::fromLatin1(c.focus); })) << focusName().toStdString();
        test::pumpPending();
        EXPECT_EQ(focusName(), QString::fromLatin1(c.focus));
    }
}

// The app's own controls: Enter and Space press them, and a list's arrow keys move along
// it without pressing anything.
TEST(KeyboardNavigation, EnterAndSpacePressAndTheArrowKeysMoveAlongAList)
{
    Window w;
    QStringList pressed;
    std::vector<QWidget *> items;
    for (const char *name : {"one", "two", "three"}) {
        auto *item = new QWidget(w.widget.get());
        item->setObjectName(QString::fromLatin1(name));
        item->setMinimumHeight(20);
        w.widget->layout()->addWidget(item);
        pressableByKeyboard(item, [&pressed, name] { pressed << QString::fromLatin1(name); });
        items.push_back(item);
    }
    arrowKeysBetween(items);
    test::pumpPending();
    items[0]->setFocus(Qt::TabFocusReason);
    const struct {
        Qt::Key key;
        const char *focus;
        QStringList pressed;
    } steps[] = {
        {Qt::Key_Return, "one", {"one"}},      {Qt::Key_Down, "two", {"one"}},
        {Qt::Key_Space, "two", {"one", "two"}}, {Qt::Key_End, "three", {"one", "two"}},
        {Qt::Key_Down, "three", {"one", "two"}}, {Qt::Key_Up, "two", {"one", "two"}},
        {Qt::Key_Home, "one", {"one", "two"}},  {Qt::Key_Enter, "one", {"one", "two", "one"}},
    };
    for (const auto &step : steps) {
        press(step.key);
        EXPECT_EQ(focusName(), QString::fromLatin1(step.focus)) << step.focus;
        EXPECT_EQ(pressed, step.pressed) << step.focus;
    }
}

// Content a holder made anew takes the Tab place of the holder, not the end of the window.
TEST(KeyboardNavigation, ContentMadeLaterKeepsItsPlaceInTheTabOrder)
{
    Window w;
    w.button("above", w.widget.get());
    QWidget *holder = w.page(w.widget.get());
    w.button("below", w.widget.get());
    w.button("picker", holder);
    keepTabPlace(holder);
    w.widget->findChild<QWidget *>(QStringLiteral("above"))->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(test::namesOf(test::tabRound()), (test::Names{"above", "picker", "below"}));
}

} // namespace
} // namespace qv
