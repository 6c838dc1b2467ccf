#include "layoutfonts.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QList>

namespace rill {
namespace {

const QString Tahoma = QStringLiteral("Tahoma");
const QString LiberationSans = QStringLiteral("Liberation Sans");
const QString LiberationMono = QStringLiteral("Liberation Mono");

// The application faces that the last call loaded; the next call removes them.
QList<int> &loadedFaces()
{
    static QList<int> ids;
    return ids;
}

void unloadFaces()
{
    for (const int id : std::as_const(loadedFaces()))
        QFontDatabase::removeApplicationFont(id);
    loadedFaces().clear();
}

// Loads Tahoma and Tahoma Bold from the folder: both, or neither.
//
// fonts-wine's MS Sans Serif is left alone: it holds bitmaps at 13, 16 and 20 pixels only, with
// no bold, and Qt takes only its first size, so every MS Sans Serif caption, bold or 12 pt, would
// be drawn as 8 pt regular. Tahoma, which replaced it on the original platform, keeps its widths
// within a few per cent (its bold is as wide as the emboldened bitmap face) and scales.
bool loadTahoma(const QDir &folder)
{
    for (const char *file : {"tahoma.ttf", "tahomabd.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(folder.filePath(QLatin1String(file)));
        if (id >= 0)
            loadedFaces() << id;
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(Tahoma)) {
            unloadFaces();
            return false;
        }
    }
    return true;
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
    unloadFaces();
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
