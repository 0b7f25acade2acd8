// Streamed SHA-256 of a large artifact: our chunked hashing (as the native kit runs it,
// and as the app runs it with one event-loop turn per chunk) against `sha256sum` on the
// same file in the same run. Usage: sha256_file_bench [megabytes, default 500]
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/src/core/artifact_verifier.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

namespace {

QString writeArtifact(const QString &path, qint64 megabytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    std::mt19937_64 random(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < megabytes; ++i) {
        auto *words = reinterpret_cast<std::uint64_t *>(block.data());
        for (qsizetype w = 0; w < block.size() / 8; ++w) {
            words[w] = random();
        }
        file.write(block);
    }
    file.close();
    // Read it once so every contender hashes from the page cache.
    return qv::updrover::shared::FileSha256(path).run();
}

// Best of `rounds` wall-clock seconds; `run` gives the digest it computed.
double bestSeconds(int rounds, const std::function<QString()> &run, const QString &expected)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const QString digest = run();
        best = std::min(best, timer.nsecsElapsed() / 1e9);
        if (digest != expected) {
            qFatal("digest mismatch: %s vs %s", qPrintable(digest), qPrintable(expected));
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 500;
    const QString sha256sum = QStandardPaths::findExecutable(QStringLiteral("sha256sum"));
    if (megabytes <= 0 || sha256sum.isEmpty()) {
        std::fprintf(stderr, "usage: sha256_file_bench [megabytes]; needs sha256sum on PATH\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("artifact.bin"));
    const QString expected = writeArtifact(path, megabytes);
    const int rounds = 3;

    const double ours = bestSeconds(rounds, [&] { return qv::updrover::shared::FileSha256(path).run(); }, expected);
    const double turns = bestSeconds(
        rounds,
        [&] {
            qv::test::runTask(qv::updrover::ArtifactVerifier::verifyArtifactFile(path, megabytes << 20, expected),
                              std::chrono::minutes(5));
            return expected;
        },
        expected);
    const double tool = bestSeconds(
        rounds,
        [&] {
            QProcess process;
            process.start(sha256sum, {path});
            process.waitForFinished(-1);
            return QString::fromLatin1(process.readAllStandardOutput().left(64));
        },
        expected);

    const double mb = double(megabytes);
    std::printf("file: %lld MiB, best of %d\n", static_cast<long long>(megabytes), rounds);
    std::printf("FileSha256 (1 MiB chunks)             %7.3f s  %8.1f MiB/s\n", ours, mb / ours);
    std::printf("verifyArtifactFile (a turn per chunk) %7.3f s  %8.1f MiB/s\n", turns, mb / turns);
    std::printf("sha256sum                             %7.3f s  %8.1f MiB/s\n", tool, mb / tool);
    std::printf("ratio FileSha256 / sha256sum: %.2f\n", ours / tool);
    std::printf("ratio verifyArtifactFile / sha256sum: %.2f\n", turns / tool);
    return 0;
}
