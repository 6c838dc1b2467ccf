/*
 * Implements the Dialogs calls with Qt's modal dialogs, parented to m_parent; each call blocks
 * until its dialog closes. Texts pass through withLineBreaks. Filters come as
 * "description|pattern" pairs, which qtFilter turns into Qt's ";;"-joined form, and saveFile also
 * takes its default extension from that form.
 */
#include "qtdialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>

namespace rill {

void QtDialogs::message(Icon icon, const QString &title, const QString &text)
{
    messageWithDetail(icon, title, text, QString());
}

void QtDialogs::messageWithDetail(Icon icon, const QString &title, const QString &text,
                                  const QString &detail)
{
    // Indexed by the Icon's value, so the order here must follow that enum's.
    static const QMessageBox::Icon icons[] = {QMessageBox::NoIcon, QMessageBox::Critical,
                                              QMessageBox::Question, QMessageBox::Warning,
                                              QMessageBox::Information};
    QMessageBox box(icons[static_cast<int>(icon)], title, withLineBreaks(text), QMessageBox::Ok,
                    m_parent);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(detail); // shown under the text, its lines kept whole
    // The informative label is found by Qt's internal object name; if no such child exists, the
    // detail keeps the default wrapping.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setWordWrap(false);
    box.exec();
}

void QtDialogs::beep()
{
    QApplication::beep();
}

QString QtDialogs::input(const QString &prompt, const QString &title, const QString &defaultAnswer)
{
    bool ok = false;
    const QString answer = QInputDialog::getText(m_parent, title, withLineBreaks(prompt),
                                                 QLineEdit::Normal, defaultAnswer, &ok);
    // A cancelled dialog gives a null string, even when something was typed.
    return ok ? answer : QString();
}

QString QtDialogs::openFile(const QString &folder, const QString &title, const QString &filter)
{
    return QFileDialog::getOpenFileName(m_parent, title, folder, qtFilter(filter));
}

QString QtDialogs::saveFile(const QString &folder, const QString &title, const QString &filter)
{
    QFileDialog dialog(m_parent, title, folder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters = qtFilter(filter).split(QStringLiteral(";;"), Qt::SkipEmptyParts);
    dialog.setNameFilters(filters);
    // A name typed without an extension gets the chosen form's; the dialog asks before it
    // replaces a file under the name it completes.
    const auto follow = [&dialog](const QString &chosen) {
        dialog.setDefaultSuffix(filterSuffix(chosen));
    };
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, follow);
    // The first filter is the one the dialog starts with, so its suffix is set before any
    // selection signal arrives.
    if (!filters.isEmpty())
        follow(filters.first());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}

QString QtDialogs::filterSuffix(const QString &qtFilter)
{
    // Finds the first "*.ext" in the filter: "Data (*.bin *.dat)" gives "bin", and a lone "*" has
    // no match and gives empty.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([A-Za-z0-9_]+)"));
    const QRegularExpressionMatch match = pattern.match(qtFilter);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString QtDialogs::qtFilter(const QString &pairs)
{
    const QStringList parts = pairs.split(QLatin1Char('|'));
    QStringList filters;
    // Takes the parts two at a time, and an odd last part is dropped. For example,
    // "Text|*.txt;*.log" gives "Text (*.txt *.log)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString &description = parts[i];
        const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
        const QString suffix = QLatin1Char('(') + pattern + QLatin1Char(')');
        // A description that already ends in its pattern, as "All files (*.txt)" does, is not
        // given it twice.
        filters << (description.endsWith(suffix) ? description
                                                 : description + QLatin1Char(' ') + suffix);
    }
    return filters.join(QLatin1String(";;"));
}

QString QtDialogs::withLineBreaks(const QString &text)
{
    QString result = text;
    // CR LF is replaced first; otherwise it would become two breaks.
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

} // namespace rill
