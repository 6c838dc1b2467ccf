#include "layoutfonts.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <utility>

namespace rill {
namespace {

const QString Tahoma = QStringLiteral("Tahoma");
const QString LiberationSans = QStringLiteral("Liberation Sans");
const QString LiberationMono = QStringLiteral("Liberation Mono");

// The application face that the last call loaded, or -1; the next call removes it.
int loadedFace = -1;

// Loads Tahoma from the folder.
//
// Its bold companion there, tahomabd.ttf, has the bold widths but the strokes of the regular
// face: bold captions would look regular. Without it Qt emboldens Tahoma itself, which looks bold
// and is no wider than regular Tahoma, so the captions sized for the bold face fit with room.
//
// fonts-wine's MS Sans Serif is left alone too: it holds bitmaps at 13, 16 and 20 pixels only,
// with no bold, and Qt takes only its first size, so every MS Sans Serif caption, bold or 12 pt,
// would be drawn as 8 pt regular. Tahoma, which replaced it on the original platform, keeps its
// widths within a few per cent and scales.
bool loadTahoma(const QDir &folder)
{
    const int id = QFontDatabase::addApplicationFont(folder.filePath(QStringLiteral("tahoma.ttf")));
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).contains(Tahoma)) {
        QFontDatabase::removeApplicationFont(id);
        return false;
    }
    loadedFace = id;
    return id >= 0;
}

} // namespace

QString wineFontFolder()
{
    return QStringLiteral("/usr/share/wine/fonts");
}

QFont layoutDefaultFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    return font;
}

bool useLayoutFonts(const QString &fontFolder)
{
    if (loadedFace >= 0)
        QFontDatabase::removeApplicationFont(std::exchange(loadedFace, -1));
    const bool tahomaLoaded = loadTahoma(QDir(fontFolder));

    // A substitute is used only for a family that has no face of its own.
    const std::pair<QString, QString> substitutes[] = {
        {Tahoma, LiberationSans},
        {QStringLiteral("MS Sans Serif"), tahomaLoaded ? Tahoma : LiberationSans},
        {QStringLiteral("Arial"), LiberationSans},
        {QStringLiteral("Comic Sans MS"), LiberationSans},
        {QStringLiteral("Courier New"), LiberationMono},
    };
    for (const auto &[family, face] : substitutes) {
        QFont::removeSubstitutions(family);
        QFont::insertSubstitution(family, face);
    }
    QApplication::setFont(layoutDefaultFont());
    return tahomaLoaded;
}

} // namespace rill
