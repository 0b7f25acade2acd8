#pragma once

#include "packages/common/models/catalogue_text.h"

#include <QStringList>

#include <optional>

namespace qv {

// The limits shared by the vocabulary terms and the snippet triggers, both of which
// reach the speech service as key terms. `terms` and `triggers` are the lists as they
// will be after the edit; `previousCount` is uniqueVocabularyCount of the lists before
// it, so an edit that does not grow an already too large total still passes. Returns
// the message of the first rule that fails, absent when all pass.
std::optional<CatalogueText> validateUserVocabulary(const QStringList &terms, const QStringList &triggers,
                                                    int previousCount = 0);

// Distinct texts among terms and triggers after lower-casing (no trimming).
int uniqueVocabularyCount(const QStringList &terms, const QStringList &triggers);

} // namespace qv
