#include "zip_preflight_fuzz_target.h"

#include "packages/updrover/shared/test/zip_fixture_cases.h"

namespace qv::fuzz {

QList<QByteArray> zipSeedArchives()
{
    QList<QByteArray> seeds;
    for (const auto &fixture : updrover::zipfixture::zipFixtureCases()) {
        seeds.append(fixture.archive());
    }
    return seeds;
}

} // namespace qv::fuzz
