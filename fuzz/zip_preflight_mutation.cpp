// Random-mutation fuzzing of both ZIP preflights, for compilers without libFuzzer:
// the crafted archives of the test table are mutated where ZIP parsers are fragile
// (bits, bytes, 16/32/64-bit fields set to sentinels and boundary values, cuts, inserts,
// splices) and every result is run through both preflights for a bounded time.
//
//   zip_preflight_mutation [--seconds N] [--seed S] [--iterations N]
//
// A fault aborts the program; rerun with the printed seed and iteration count to repeat it.

#include "zip_preflight_fuzz_target.h"

#include <QByteArray>
#include <QtEndian>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using Random = std::mt19937_64;

std::uint64_t below(Random &random, std::uint64_t bound)
{
    return bound == 0 ? 0 : random() % bound;
}

// Values that sit on the edges ZIP readers test: sentinels, sign bits, zero and one.
std::uint64_t interestingValue(Random &random, const QByteArray &input)
{
    const std::uint64_t values[] = {0,
                                    1,
                                    0x7F,
                                    0x80,
                                    0xFF,
                                    0xFFFF,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x7FFFFFFFFFFFFFFF,
                                    0x8000000000000000,
                                    0xFFFFFFFFFFFFFFFF,
                                    std::uint64_t(input.size()),
                                    std::uint64_t(input.size()) - 22,
                                    below(random, std::uint64_t(input.size()) + 64)};
    return values[below(random, std::size(values))];
}

// An offset worth mutating: anywhere, or a field of a header the input holds.
qsizetype targetOffset(Random &random, const QByteArray &input)
{
    if (input.isEmpty()) {
        return 0;
    }
    if (random() % 2 == 0) {
        const qsizetype start = qsizetype(below(random, std::uint64_t(input.size())));
        const qsizetype signature = input.indexOf("PK", start);
        if (signature >= 0) {
            return std::min<qsizetype>(input.size() - 1, signature + qsizetype(below(random, 48)));
        }
    }
    return qsizetype(below(random, std::uint64_t(input.size())));
}

void mutate(QByteArray &input, const QList<QByteArray> &seeds, Random &random)
{
    switch (below(random, 8)) {
    case 0:
        if (!input.isEmpty()) {
            input[targetOffset(random, input)] ^= char(1 << below(random, 8));
        }
        break;
    case 1:
        if (!input.isEmpty()) {
            input[targetOffset(random, input)] = char(random());
        }
        break;
    case 2:
    case 3: {
        const qsizetype width = qsizetype(2) << below(random, 3); // 2, 4 or 8 bytes
        const qsizetype at = targetOffset(random, input);
        if (at + width <= input.size()) {
            const std::uint64_t value = interestingValue(random, input);
            char bytes[8];
            qToLittleEndian(value, bytes);
            std::memcpy(input.data() + at, bytes, std::size_t(width));
        }
        break;
    }
    case 4:
        input.truncate(qsizetype(below(random, std::uint64_t(input.size()) + 1)));
        break;
    case 5: {
        QByteArray inserted(qsizetype(1 + below(random, 64)), '\0');
        for (char &byte : inserted) {
            byte = char(random());
        }
        input.insert(qsizetype(below(random, std::uint64_t(input.size()) + 1)), inserted);
        break;
    }
    case 6: {
        const qsizetype at = qsizetype(below(random, std::uint64_t(input.size()) + 1));
        input.remove(at, qsizetype(below(random, 64)));
        break;
    }
    case 7: {
        const QByteArray &other = seeds[qsizetype(below(random, std::uint64_t(seeds.size())))];
        const qsizetype head = qsizetype(below(random, std::uint64_t(input.size()) + 1));
        const qsizetype tail = qsizetype(below(random, std::uint64_t(other.size()) + 1));
        input = input.first(head) + other.sliced(tail);
        break;
    }
    }
}

bool readNumber(const char *text, std::uint64_t &value)
{
    char *end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char **argv)
{
    std::uint64_t seconds = 3;
    std::uint64_t seed = 20240611;
    std::uint64_t iterations = 0; // no bound
    for (int i = 1; i + 1 < argc; i += 2) {
        std::uint64_t *target = std::strcmp(argv[i], "--seconds") == 0      ? &seconds
                              : std::strcmp(argv[i], "--seed") == 0         ? &seed
                              : std::strcmp(argv[i], "--iterations") == 0   ? &iterations
                                                                            : nullptr;
        if (!target || !readNumber(argv[i + 1], *target)) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--iterations N]\n", argv[0]);
            return 2;
        }
    }

    const QList<QByteArray> seeds = qv::fuzz::zipSeedArchives();
    for (const QByteArray &seedArchive : seeds) {
        qv::fuzz::runZipPreflights(reinterpret_cast<const std::uint8_t *>(seedArchive.constData()),
                                   std::size_t(seedArchive.size()));
    }

    Random random(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint64_t done = 0;
    while ((iterations == 0 || done < iterations) && (done % 64 != 0 || std::chrono::steady_clock::now() < deadline)) {
        QByteArray input = seeds[qsizetype(below(random, std::uint64_t(seeds.size())))];
        const std::uint64_t mutations = 1 + below(random, 4);
        for (std::uint64_t m = 0; m < mutations; ++m) {
            mutate(input, seeds, random);
        }
        qv::fuzz::runZipPreflights(reinterpret_cast<const std::uint8_t *>(input.constData()), std::size_t(input.size()));
        ++done;
    }
    std::printf("zip preflight mutation: %llu inputs from %lld seeds, seed %llu\n", static_cast<unsigned long long>(done),
                static_cast<long long>(seeds.size()), static_cast<unsigned long long>(seed));
    return 0;
}
