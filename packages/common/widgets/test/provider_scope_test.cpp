#include "packages/common/widgets/provider_scope.h"
#include "runtime/core/later_turn.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Writes what happens to it into one shared log.
struct Logged {
    Logged(QString name, QStringList &log) : name(std::move(name)), log(log) { log << "create " + this->name; }
    ~Logged() { log << "destroy " + name; }
    QCoro::Task<void> dispose()
    {
        log << "dispose " + name;
        co_await laterTurn();
        log << "disposed " + name;
    }
    QString name;
    QStringList &log;
};
struct Outer : Logged {
    using Logged::Logged;
};
struct Middle : Logged {
    using Logged::Logged;
};
struct Inner : Logged {
    using Logged::Logged;
};

// A view below the scopes that logs when it goes.
class LoggedView : public QWidget {
public:
    LoggedView(QStringList &log, QWidget *parent) : QWidget(parent), _log(log) {}
    ~LoggedView() override { _log << "view gone"; }

private:
    QStringList &_log;
};

template <typename T>
ProviderScope::Entry logged(QStringList &log, const char *name,
                            ProviderScope::Creation creation = ProviderScope::Creation::onFirstRead)
{
    return provide<T>([&log, name](ProviderScope &) { return std::make_shared<T>(QString::fromLatin1(name), log); },
                      disposeOnRelease<T>({}), creation);
}

} // namespace

TEST(ProviderScope, CreatesOnFirstReadOrAtOnceAndFindsTheNearestScope)
{
    QStringList log;
    QWidget root;
    auto *outer = new ProviderScope({logged<Outer>(log, "outer"), logged<Middle>(log, "middle", ProviderScope::Creation::atOnce)},
                                    &root);
    EXPECT_EQ(log, QStringList{"create middle"});
    EXPECT_FALSE(outer->isCreated<Outer>());

    auto *inner = new ProviderScope({logged<Inner>(log, "inner")}, outer);
    outer->setContent(inner);
    auto *view = new QWidget;
    inner->setContent(view);
    EXPECT_EQ(ProviderScope::read<Outer>(view).name, "outer");
    EXPECT_EQ(&ProviderScope::read<Outer>(view), &ProviderScope::read<Outer>(inner));
    EXPECT_EQ(ProviderScope::read<Inner>(view).name, "inner");
    EXPECT_EQ(log, (QStringList{"create middle", "create outer", "create inner"}));

    try {
        ProviderScope::read<QString>(view);
        ADD_FAILURE() << "no error";
    } catch (const ProviderNotFoundError &e) {
        EXPECT_STREQ(e.what(), "No scope above this view provides QString.");
    }
    // The disposals finish while the log still exists.
    delete outer;
    test::pumpPending();
}

// What lies below goes first; within a scope the last listed goes first; each disposal
// starts without waiting for the one before, and its object lives until it is done.
TEST(ProviderScope, ReleasesInnermostFirstAndKeepsObjectsUntilDisposed)
{
    QStringList log;
    QWidget root;
    auto *outer = new ProviderScope({logged<Outer>(log, "outer"), logged<Middle>(log, "middle")}, &root);
    auto *inner = new ProviderScope({logged<Inner>(log, "inner")}, outer);
    outer->setContent(inner);
    inner->setContent(new LoggedView(log, inner));
    ProviderScope::read<Inner>(inner->content());
    ProviderScope::read<Middle>(inner->content());
    ProviderScope::read<Outer>(inner->content());
    log.clear();

    delete outer;
    EXPECT_EQ(log, (QStringList{"view gone", "dispose inner", "dispose middle", "dispose outer"}));
    test::pumpPending();
    EXPECT_EQ(log.mid(4), (QStringList{"disposed inner", "destroy inner", "disposed middle", "destroy middle",
                                       "disposed outer", "destroy outer"}));
}

TEST(ProviderScope, ACreationThatNeedsItselfIsAClearError)
{
    QWidget root;
    struct Loop {};
    auto *scope = new ProviderScope({provide<Loop>([](ProviderScope &self) {
                                        ProviderScope::read<Loop>(&self);
                                        return std::make_shared<Loop>();
                                    })},
                                    &root);
    EXPECT_THROW(ProviderScope::read<Loop>(scope), ProviderCycleError);
    EXPECT_FALSE(scope->isCreated<Loop>());
}
