#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

// The lines of an output with --json, read as a JSON reader reads them: every line must be one
// JSON object whose first key is "type". Returns false with why naming the first line that is
// not. A last line without its line end (a run that ended before it was all written) is left out
// when cutLastAllowed.
inline bool readJsonLines(const QByteArray &output, QList<QJsonObject> *objects, QString *why,
                          bool cutLastAllowed = false)
{
    QList<QByteArray> lines = output.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    else if (!lines.isEmpty() && cutLastAllowed)
        lines.removeLast();
    for (const QByteArray &line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *why = QStringLiteral("not a JSON object: ") + QString::fromUtf8(line.left(300));
            return false;
        }
        // QJsonObject keeps its keys sorted: the order is read from the text.
        if (!line.startsWith("{\"type\":\"")) {
            *why = QStringLiteral("\"type\" is not the first key: ") + QString::fromUtf8(line.left(300));
            return false;
        }
        objects->append(document.object());
    }
    return true;
}
