#pragma once

#include "runtime/core/error.h"

namespace qv {

class LocalizationError : public Error {
public:
    using Error::Error;
};

class CatalogueUnitNotLoadedError : public LocalizationError {
public:
    CatalogueUnitNotLoadedError()
        : LocalizationError("The text unit of this locale is not loaded yet; build it asynchronously first.")
    {
    }
};

// A catalogue entry called with a missing parameter or a value of the wrong sort.
class CatalogueArgumentError : public LocalizationError {
public:
    using LocalizationError::LocalizationError;
};

class NoTranslationProviderError : public LocalizationError {
public:
    NoTranslationProviderError()
        : LocalizationError("No TranslationProvider is above this widget; place a TranslationProvider above the app.")
    {
    }
};

} // namespace qv
