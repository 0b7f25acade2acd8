#pragma once

// Build-time half of the model catalogue: checks the checked-in catalogue data and
// turns it into the constant tables `ModelProvider` is built from. Plain C++ with
// nlohmann-json, no Qt, so it runs as a host tool before the app is compiled.
#include "runtime/core/error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qv::catalogue {

// The data breaks a catalogue rule; the message names the type and field at fault.
class CatalogueDataError : public Error {
public:
    using Error::Error;
};

// Throws CatalogueDataError at the first rule the data breaks.
void validateCatalogue(const nlohmann::ordered_json &data);

// The C++ source of the tables; validates first.
std::string renderCatalogueSource(const nlohmann::ordered_json &data);

} // namespace qv::catalogue
