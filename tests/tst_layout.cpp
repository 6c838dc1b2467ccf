// The three windows as a user meets them: every control reachable where the layout puts it,
// every frame holding its controls, every caption readable in the face that draws it.

#include "layoutfonts.h"
#include "suitewindow.h"
#include "virtualclock.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

using namespace rill;

namespace {

bool takesInput(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget)
            || qobject_cast<const QAbstractScrollArea *>(widget)
            || qobject_cast<const QComboBox *>(widget);
}

QString withoutMnemonic(QString text)
{
    text.replace(QLatin1String("&&"), QChar(1));
    text.remove(u'&');
    text.replace(QChar(1), u'&');
    return text;
}

// Where a control draws its caption, as its style lays it out.
struct Caption
{
    QString text;
    QFont font;
    QRect area;             // the part of the control given to the caption
    Qt::Alignment alignment;
    bool wraps = false;
    qreal reserved = 0;     // room the style keeps beside the caption (button margins, an icon)
};

std::optional<Caption> captionOf(QWidget *widget)
{
    QStyle *style = widget->style();
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        if (label->text().isEmpty())
            return std::nullopt;
        // As QLabel places its text: inside the frame, less the margin and the indent (half an
        // 'x' on the aligned side when the label has a frame and no indent of its own).
        const Qt::Alignment align = label->alignment();
        QRect area = label->contentsRect().marginsRemoved(
                QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
        int indent = label->indent();
        if (indent < 0 && label->frameWidth() > 0)
            indent = label->fontMetrics().horizontalAdvance(u'x') / 2 - label->margin();
        if (indent > 0) {
            if (align & Qt::AlignLeft)
                area.setLeft(area.left() + indent);
            if (align & Qt::AlignRight)
                area.setRight(area.right() - indent);
        }
        return Caption{label->text(), label->font(), area, align, label->wordWrap()};
    }
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        if (qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button)) {
            const auto element = qobject_cast<QCheckBox *>(button) ? QStyle::SE_CheckBoxContents
                                                                  : QStyle::SE_RadioButtonContents;
            return Caption{withoutMnemonic(button->text()), button->font(),
                           style->subElementRect(element, &option, button),
                           Qt::AlignLeft | Qt::AlignVCenter};
        }
        auto *push = qobject_cast<QPushButton *>(button);
        if (push && push->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        qreal reserved = style->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        if (!button->icon().isNull())
            reserved += button->iconSize().width() + 4;
        return Caption{withoutMnemonic(button->text()), button->font(),
                       style->subElementRect(QStyle::SE_PushButtonContents, &option, button),
                       Qt::AlignCenter, false, reserved};
    }
    return std::nullopt;
}

QString rectText(const QRectF &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

// Where the caption's glyphs land in the control, adding to faults what does not fit: the
// caption wider than the room the style gives it, or clipped at the top or bottom.
QRectF placeCaption(QWidget *widget, const Caption &caption, QStringList &faults)
{
    const QString name = widget->objectName();
    const QFontMetricsF metrics(caption.font);
    const QString text = caption.text;
    if (caption.wraps) {
        const QRectF needed = metrics.boundingRect(QRectF(caption.area),
                                                   int(caption.alignment) | Qt::TextWordWrap, text);
        if (needed.width() > caption.area.width() + 0.01 || needed.height() > caption.area.height() + 0.01)
            faults << QStringLiteral("%1: \"%2\" needs %3 x %4, has %5 x %6")
                              .arg(name, text).arg(needed.width()).arg(needed.height())
                              .arg(caption.area.width()).arg(caption.area.height());
        return needed;
    }
    // Trailing blanks take no room (Qt aligns without them); leading blanks do.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    const qreal width = metrics.horizontalAdvance(text.left(end));
    const qreal room = caption.area.width() - caption.reserved;
    if (width > room + 0.01)
        faults << QStringLiteral("%1: \"%2\" is %3 wide in %4 (%5), room for %6")
                          .arg(name, text).arg(width)
                          .arg(QFontInfo(caption.font).family()).arg(caption.font.pointSizeF())
                          .arg(room);
    qreal x = caption.area.left();
    if (caption.alignment & Qt::AlignRight)
        x = caption.area.right() + 1 - width;
    else if (caption.alignment & Qt::AlignHCenter)
        x = caption.area.left() + (caption.area.width() - width) / 2;
    // Vertically centred as QPainter centres one line.
    const qreal baseline = caption.area.top()
            + (caption.area.height() - metrics.height()) / 2 + metrics.ascent();
    const QRectF glyphs = metrics.tightBoundingRect(text.left(end));
    const QRectF ink(x + glyphs.left(), baseline + glyphs.top(), glyphs.width(), glyphs.height());
    if (ink.top() < -0.5 || ink.bottom() > widget->height() + 0.5)
        faults << QStringLiteral("%1: \"%2\" is clipped at the top or bottom (%3 to %4 of %5)")
                          .arg(name, text).arg(ink.top()).arg(ink.bottom()).arg(widget->height());
    return ink;
}

// What a widget paints over the widgets stacked under it, in its parent's coordinates: a label,
// check box or option button without a background of its own paints only its caption and its
// indicator; anything else paints its whole rectangle.
QList<QRectF> paintedBy(QWidget *widget)
{
    const bool see_through = !widget->autoFillBackground()
            && (qobject_cast<QLabel *>(widget) || qobject_cast<QCheckBox *>(widget)
                || qobject_cast<QRadioButton *>(widget));
    if (!see_through)
        return {QRectF(widget->geometry())};
    QList<QRectF> parts;
    QStringList ignored;
    if (const std::optional<Caption> caption = captionOf(widget))
        parts << placeCaption(widget, *caption, ignored).translated(widget->pos());
    if (!qobject_cast<QLabel *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(widget);
        const auto element = qobject_cast<QCheckBox *>(widget) ? QStyle::SE_CheckBoxIndicator
                                                              : QStyle::SE_RadioButtonIndicator;
        parts << QRectF(widget->style()->subElementRect(element, &option, widget)).translated(widget->pos());
    }
    return parts;
}

// Checks that the caption fits where the style draws it, inside its frame, with nothing
// stacked above the control painting over it; returns what is wrong.
QStringList captionFaults(QWidget *widget, const Caption &caption)
{
    QStringList faults;
    const QRectF ink = placeCaption(widget, caption, faults).translated(widget->pos());
    QWidget *parent = widget->parentWidget();
    const QObjectList &siblings = parent->children();
    for (qsizetype i = siblings.indexOf(widget) + 1; i < siblings.size(); ++i) {
        auto *above = qobject_cast<QWidget *>(siblings.at(i));
        if (!above || above->isHidden() || above->isWindow())
            continue;
        for (const QRectF &painted : paintedBy(above)) {
            if (ink.intersects(painted))
                faults << QStringLiteral("%1: \"%2\" (%3) lies under %4 (%5)")
                                  .arg(widget->objectName(), caption.text, rectText(ink),
                                       above->objectName(), rectText(painted));
        }
    }
    if (qobject_cast<QGroupBox *>(parent) && !QRectF(parent->rect()).contains(ink))
        faults << QStringLiteral("%1: \"%2\" reaches outside %3")
                          .arg(widget->objectName(), caption.text, parent->objectName());
    return faults;
}

// The ink that a line of text in this font lays down.
qint64 inkOf(const QFont &font)
{
    QImage image(240, 40, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.drawText(4, 28, QStringLiteral("Search for Domain Name"));
    painter.end();
    qint64 ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x)
            ink += 255 - line[x];
    }
    return ink;
}

QStringList groupBoxTitleFaults(QGroupBox *box)
{
    if (box->title().isEmpty())
        return {};
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.textAlignment = box->alignment();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                     QStyle::SC_GroupBoxLabel, box);
    if (box->rect().contains(title))
        return {};
    return {QStringLiteral("%1: title \"%2\" needs %3, the frame is %4 wide")
                    .arg(box->objectName(), box->title()).arg(title.right() + 1).arg(box->width())};
}

} // namespace

class LayoutTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void controlsReachable_data();
    void controlsReachable();
    void captionsFit_data();
    void captionsFit();
    void layoutFamiliesDrawWithNearFaces_data();
    void layoutFamiliesDrawWithNearFaces();
    void textReadableInEveryState_data();
    void textReadableInEveryState();

private:
    std::unique_ptr<VirtualClock> clock;
    QTemporaryDir fontFolder; // a folder without fonts-wine's faces, or with a damaged one
};

void LayoutTest::init()
{
    clock = std::make_unique<VirtualClock>();
}

void LayoutTest::cleanup()
{
    clock.reset();
    useLayoutFonts(); // back to the faces the programs use
}

void LayoutTest::controlsReachable_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("outside"); // controls the layout puts outside the window
    QTest::newRow("rillsend") << "rillsend" << QStringList{"Command5", "List2"};
    QTest::newRow("rillhost") << "rillhost" << QStringList{};
    QTest::newRow("trace") << "trace" << QStringList{};
}

// A click at the middle of every control reaches that control, and every frame holds its
// controls. The resizable server window is enlarged to show everything, as its user does.
void LayoutTest::controlsReachable()
{
    QFETCH(QString, program);
    QFETCH(QStringList, outside);
    SuiteWindow window(program);
    if (window.top->minimumSize() != window.top->maximumSize()) {
        const QPoint corner = window.area->childrenRect().bottomRight() + QPoint(8, 8);
        window.top->resize(corner.x(), corner.y());
        QTRY_VERIFY(window.area->rect().contains(window.area->childrenRect()));
    }

    QStringList faults;
    QStringList unreachable;
    int checked = 0;
    for (QWidget *control : window.controls()) {
        if (auto *frame = qobject_cast<QGroupBox *>(control)) {
            for (QWidget *child : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (!frame->rect().contains(child->geometry()))
                    faults << QStringLiteral("%1 reaches outside its frame %2")
                                      .arg(child->objectName(), frame->objectName());
            }
        }
        if (!takesInput(control))
            continue;
        const QPoint centre = control->mapTo(window.area, control->rect().center());
        if (!window.area->rect().contains(centre)) {
            unreachable << control->objectName();
            continue;
        }
        QWidget *hit = window.area->childAt(centre);
        if (!hit)
            faults << QStringLiteral("%1 cannot be reached: its frame cuts it off")
                              .arg(control->objectName());
        else if (hit != control && !control->isAncestorOf(hit))
            faults << QStringLiteral("%1 is covered by %2").arg(control->objectName(), hit->objectName());
        ++checked;
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QVERIFY(checked > 5);
    unreachable.sort();
    QCOMPARE(unreachable, outside);
}

void LayoutTest::captionsFit_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("wineFonts"); // fonts-wine's faces, or the fallback without them
    for (const char *program : {"rillsend", "rillhost", "trace"}) {
        QTest::addRow("%s, fonts-wine", program) << program << true;
        QTest::addRow("%s, without fonts-wine", program) << program << false;
    }
}

// Every label, button, check box, option button and frame title shows its whole caption in the
// face that draws it, where the style draws it, with nothing stacked over it.
void LayoutTest::captionsFit()
{
    QFETCH(QString, program);
    QFETCH(bool, wineFonts);
    if (wineFonts && !QFile::exists(wineFontFolder() + "/tahoma.ttf"))
        QSKIP("fonts-wine is not installed (scripts/test installs it)");
    QCOMPARE(useLayoutFonts(wineFonts ? wineFontFolder() : fontFolder.path()), wineFonts);
    SuiteWindow window(program);

    QStringList faults;
    int checked = 0;
    for (QWidget *control : window.controls()) {
        if (auto *frame = qobject_cast<QGroupBox *>(control)) {
            faults << groupBoxTitleFaults(frame);
            ++checked;
        } else if (const std::optional<Caption> caption = captionOf(control)) {
            faults << captionFaults(control, *caption);
            ++checked;
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QVERIFY(checked > 10);
}

void LayoutTest::layoutFamiliesDrawWithNearFaces_data()
{
    QTest::addColumn<QString>("folder"); // "wine", "none" (empty folder) or "damaged"
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("face");

    const QList<std::tuple<const char *, const char *, bool, const char *>> rows{
        {"wine", "Tahoma", false, "Tahoma"},
        {"wine", "Tahoma", true, "Tahoma"},
        {"wine", "MS Sans Serif", false, "Tahoma"},
        {"wine", "MS Sans Serif", true, "Tahoma"},
        {"wine", "Arial", true, "Liberation Sans"},
        {"wine", "Comic Sans MS", true, "Liberation Sans"},
        {"wine", "Courier New", false, "Liberation Mono"},
        {"none", "Tahoma", false, "Liberation Sans"},
        {"none", "MS Sans Serif", true, "Liberation Sans"},
        {"none", "Courier New", false, "Liberation Mono"},
        {"damaged", "Tahoma", true, "Liberation Sans"},
        {"damaged", "MS Sans Serif", false, "Liberation Sans"},
    };
    for (const auto &[folder, family, bold, face] : rows)
        QTest::addRow("%s: %s%s", folder, family, bold ? " bold" : "") << folder << family << bold << face;
}

void LayoutTest::layoutFamiliesDrawWithNearFaces()
{
    QFETCH(QString, folder);
    QFETCH(QString, family);
    QFETCH(bool, bold);
    QFETCH(QString, face);
    if (folder == "wine" && !QFile::exists(wineFontFolder() + "/tahoma.ttf"))
        QSKIP("fonts-wine is not installed (scripts/test installs it)");
    QFile damaged(fontFolder.filePath("tahoma.ttf"));
    if (folder == "damaged") {
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("not a font");
        damaged.close();
    }
    QCOMPARE(useLayoutFonts(folder == "wine" ? wineFontFolder() : fontFolder.path()), folder == "wine");
    damaged.remove();

    QFont font(family);
    font.setPointSizeF(8.25);
    font.setBold(bold);
    const QFontInfo drawn(font);
    QCOMPARE(drawn.family(), face);
    QCOMPARE(drawn.pointSizeF(), 8.25);
    // Bold shows: its strokes lay down clearly more ink than the regular face's.
    QFont regular = font;
    regular.setBold(false);
    const double weight = double(inkOf(font)) / inkOf(regular);
    if (bold)
        QVERIFY2(weight > 1.25, qPrintable(QString::number(weight)));
    // The font of the windows that name none.
    QCOMPARE(QApplication::font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(QApplication::font().pointSizeF(), 8.25);
}

void LayoutTest::textReadableInEveryState_data()
{
    QTest::addColumn<QString>("program");
    for (const char *program : {"rillsend", "rillhost", "trace"})
        QTest::newRow(program) << program;
}

// The text of every text box and list stands out from its background, also while the box is
// disabled (the client's payload box is, whenever it is not connected).
void LayoutTest::textReadableInEveryState()
{
    QFETCH(QString, program);
    SuiteWindow window(program);
    // WCAG's contrast ratio of two colours: 1 for the same, 21 for black on white.
    const auto contrast = [](const QColor &a, const QColor &b) {
        const auto luminance = [](const QColor &c) {
            const auto linear = [](qreal v) {
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
        };
        const qreal la = luminance(a), lb = luminance(b);
        return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
    };
    QStringList faults;
    int checked = 0;
    for (QWidget *control : window.controls()) {
        if (!qobject_cast<QLineEdit *>(control) && !qobject_cast<QAbstractScrollArea *>(control))
            continue;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled}) {
            const QPalette &colours = control->palette();
            const qreal ratio = contrast(colours.color(group, QPalette::Text),
                                         colours.color(group, QPalette::Base));
            if (ratio < 3.0)
                faults << QStringLiteral("%1 (%2): %3 : 1").arg(control->objectName(),
                        group == QPalette::Active ? "enabled" : "disabled").arg(ratio, 0, 'f', 2);
        }
        ++checked;
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QVERIFY(checked >= 4);
}

QTEST_MAIN(LayoutTest)
#include "tst_layout.moc"
