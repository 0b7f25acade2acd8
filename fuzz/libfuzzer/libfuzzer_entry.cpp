// libFuzzer entry points for the ZIP preflights. The corpus directory given on the
// command line is seeded with the crafted archives of the test table when it is empty.

#include "fuzz/zip_preflight_fuzz_target.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; ++i) {
        const char *argument = (*argv)[i];
        if (argument[0] == '-') {
            continue;
        }
        QDir corpus(QString::fromLocal8Bit(argument));
        if (!corpus.mkpath(QStringLiteral(".")) || !corpus.isEmpty()) {
            break;
        }
        int index = 0;
        for (const QByteArray &seed : qv::fuzz::zipSeedArchives()) {
            QFile file(corpus.filePath(QStringLiteral("seed-%1.zip").arg(index++)));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(seed);
            }
        }
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qv::fuzz::runZipPreflights(data, size);
    return 0;
}
