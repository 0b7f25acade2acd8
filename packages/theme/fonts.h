#pragma once

#include <QString>

namespace qv {

// The design's typeface (Poppins) has no Debian package, so the app bundles the
// closest geometric sans-serif Debian has, Manrope (fonts-manrope, SIL Open Font
// License 1.1), in the weights the type scale uses: 300, 400, 500, 600 and 700. The
// licence text travels with the fonts (":/theme/fonts/LICENSE").

// Adds the bundled faces to the application's font database; later calls do nothing.
// Returns whether the brand family is available afterwards.
bool registerBundledFonts();

// The licence the bundled fonts are shipped under.
QString bundledFontLicence();

} // namespace qv
