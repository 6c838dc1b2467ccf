#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

class QMimeData;

namespace rill {

class ClientSession;
class PayloadEdit;
class PeriodicTimer;

// The text box that shows the session's payload and lets the user edit it. The payload is
// bytes, kept by the session apart from the box: the box shows them as payloadtext.h describes,
// and an edit by the user turns the box's text back into bytes for the session, so bytes the user
// did not touch are sent exactly as they came. The box takes only characters that go out as one
// byte each.
//
// A payload is shown whole, and can be edited, while it is at most LargestShownWhole bytes and no
// line of it is longer than LongestShownLine: the box lays a line out whole at every change, at
// about a millisecond per 500 characters (a megabyte line would hold the window for seconds), and
// tokens put in front change the first line ten times a second. A larger payload is shown
// read-only by its first PreviewSize bytes, under a note that says so and gives its size. Bytes
// put in front of the payload (prepend) reach the box together, at most RefreshIntervalMs later.
// A paste (or a drop) that would make the payload too large to show whole goes straight into the
// payload, never through the editor, which would lay all of it out first (seconds for a line of
// megabytes): the box shows the preview at once.
//
// Tab moves the focus on (Ctrl+Tab types a tab). Enter pressed and released in the box raises
// importRequested, EnterSettleMs after the release. An Enter held down repeats as pairs of a
// release and a press with one time stamp, which the toolkit does not always mark as repeats:
// the press of such a pair shows that the key is still down, and takes its release back. The
// release of an Enter pressed elsewhere (the one that closed a dialog) does not count. Only the
// press that begins an Enter puts a line break into the box: its repeats, while the key is held
// on the way to the file dialog or back from it, edit nothing.
class PayloadBox : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype LargestShownWhole = qsizetype(1) << 20;
    static constexpr qsizetype LongestShownLine = 8 * 1024;
    static constexpr qsizetype PreviewSize = 4 * 1024;
    static constexpr int RefreshIntervalMs = 100;
    static constexpr int EnterSettleMs = 100;

    // Shows the session's payload at once, and every later change of it: a replaced payload at
    // once, bytes put in front at the next refresh.
    PayloadBox(PayloadEdit *editor, ClientSession &session);

    // The note above a payload that is not shown whole.
    static QString previewNote(qsizetype shown, qsizetype total);

Q_SIGNALS:
    void importRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const QByteArray &bytes() const;
    static bool fitsWhole(const QByteArray &bytes);
    bool takeLargePaste(const QMimeData *source);
    void showPayload();
    void noteFrontAdded(qsizetype bytes);
    void showPreview();
    void refresh();
    void takeUserEdit();
    void refuseUnsendable();

    PayloadEdit *m_editor;
    ClientSession &m_session;
    PeriodicTimer *m_refresh;
    PeriodicTimer *m_enterReleased; // runs from an Enter's release until it counts
    qsizetype m_unshownFront = 0; // bytes at the front of the payload that the box does not show yet
    bool m_shownWhole = true;
    bool m_updating = false;
    bool m_takingEdit = false; // the session's payload is being set from the box's own edit
    bool m_enterDown = false;         // pressed in the box, not yet released for good
    quint64 m_enterReleasedAt = 0;    // time stamp of the last release of Enter, 0 for none
};

} // namespace rill
