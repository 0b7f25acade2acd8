#pragma once

#include <QWidget>

#include <functional>

namespace qv {

class Translations;

// The texts of the catalogue provider above `widget` (which must be placed in its tree).
const Translations &textsAt(const QWidget *widget);

// The same, or null while `widget` has no provider above it (not placed yet, or never).
const Translations *textsOrNone(const QWidget *widget);

// Runs `retranslate` now and again whenever the provider above `widget` changes its
// texts; the connection ends with `widget`.
void followTexts(QWidget *widget, std::function<void()> retranslate);

} // namespace qv
