#pragma once

#include <QFont>
#include <QString>

namespace rill {

// Where Debian's fonts-wine package keeps its faces; fontconfig does not list this folder.
QString wineFontFolder();

// The font that the window layouts were drawn with where they name none: MS Sans Serif 8.25 pt.
QFont layoutDefaultFont();

// Makes every family that the window layouts name draw with an installed face of nearly the
// same widths, so that captions sized for the original faces fit their controls:
//   Tahoma, MS Sans Serif  Tahoma from fontFolder (fonts-wine), emboldened by Qt for bold;
//                          without it, Liberation Sans
//   Arial, Comic Sans MS   Liberation Sans
//   Courier New            Liberation Mono
// and makes layoutDefaultFont() the application's font. The widgets keep the family names that
// their layouts give; only the face that draws them changes. Calling it again replaces what an
// earlier call set up (the tests use another folder). Returns whether fontFolder's faces were
// loaded.
bool useLayoutFonts(const QString &fontFolder = wineFontFolder());

} // namespace rill
