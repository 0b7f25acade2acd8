// Runs both ZIP preflights, the app's and the native kit's, on one input. A refusal is
// the expected answer to almost every input; anything else that escapes (another
// exception, a crash, a sanitizer report) is a fault.

#include "zip_preflight_fuzz_target.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/zip_central_directory.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/zip_preflight.h"

#include <QBuffer>

#include <cstdlib>
#include <limits>

namespace qv::fuzz {

namespace {

template <typename Check>
void refusalsOnly(QByteArray &bytes, Check check)
{
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        std::abort();
    }
    check(buffer);
}

} // namespace

void runZipPreflights(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
    for (const bool rejectSymlinks : {true, false}) {
        refusalsOnly(bytes, [&](QBuffer &archive) {
            try {
                updrover::preflightZipMetadata(archive, std::int64_t(4) << 30, std::int64_t(8) << 30, rejectSymlinks);
            } catch (const updrover::UpdateFormatError &) {
            }
        });
    }
    // The client's limits, and none at all so that counts and sizes reach every later check.
    for (const updroverkit::RuntimeArchiveLimits &limits :
         {updroverkit::RuntimeArchiveLimits(100000, std::int64_t(8) << 30, std::int64_t(4) << 30),
          updroverkit::RuntimeArchiveLimits(unbounded, unbounded, unbounded)}) {
        refusalsOnly(bytes, [&](QBuffer &archive) {
            try {
                updroverkit::preflightZip(archive, limits);
            } catch (const updroverkit::RuntimeError &error) {
                if (error.runtimeOutcome() != updroverkit::RuntimeOutcome::unsafeArchive) {
                    std::abort();
                }
            }
        });
    }
}

} // namespace qv::fuzz
