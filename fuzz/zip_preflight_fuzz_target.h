#pragma once

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

// Both preflights over one input; aborts on anything but their refusals.
void runZipPreflights(const std::uint8_t *data, std::size_t size);

// Archives to start mutating from: every crafted archive of the shared test table.
QList<QByteArray> zipSeedArchives();

} // namespace qv::fuzz
