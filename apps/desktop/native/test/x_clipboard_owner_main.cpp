// quorvane's end as far as the clipboard goes, for the tests on a private X server: the
// program's platform takes the clipboard with what it holds (as putting the user's
// content back after a paste does), prints "owner" and ends the way the program does.

#include "apps/desktop/native/real_platform.h"
#include "platform/pasteboard/pasteboard.h"

#include <QApplication>
#include <QClipboard>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    {
        qv::RealPlatform platform(QCoreApplication::applicationFilePath(), {QStringLiteral("silence")});
        qv::platform::Pasteboard &pasteboard = platform.facilities().pasteboard;
        std::vector<qv::platform::PasteboardItem> items;
        const std::vector<QStringList> types = pasteboard.itemTypes();
        for (std::size_t i = 0; i < types.size(); ++i) {
            qv::platform::PasteboardItem copy;
            for (const QString &type : types[i]) {
                if (const auto data = pasteboard.data(i, type)) {
                    copy.setData(type, *data);
                }
            }
            items.push_back(std::move(copy));
        }
        if (items.empty()) {
            std::fprintf(stderr, "the clipboard is empty\n");
            return 1;
        }
        pasteboard.clearContents();
        pasteboard.writeItems(items);
        if (!QGuiApplication::clipboard()->ownsClipboard()) {
            std::fprintf(stderr, "the clipboard was not taken\n");
            return 1;
        }
        std::printf("owner\n");
        std::fflush(stdout);
    }
    return 0;
}
