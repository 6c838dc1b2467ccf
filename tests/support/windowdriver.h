/*
 * Finds controls by object name anywhere under a window and drives them with real mouse and key
 * events. A missing name ends the test program through qFatal rather than failing one test.
 */
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

// Small helpers for driving a real window by its controls' names.
template <typename T = QWidget>
T *control(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no control named %s", name);
    return found;
}

inline void click(QWidget *window, const char *name)
{
    QTest::mouseClick(control<QAbstractButton>(window, name), Qt::LeftButton);
}

inline void type(QWidget *window, const char *name, const QString &text)
{
    auto *box = control<QLineEdit>(window, name);
    // Clearing first makes the typed text replace the old text.
    box->clear();
    QTest::keyClicks(box, text);
}

inline QRect twips(int left, int top, int width, int height)
{
    // Fifteen twips to a pixel, rounded: twips(1500, 300, 0, 0) gives QRect(100, 20, 0, 0).
    return QRect(qRound(left / 15.0), qRound(top / 15.0), qRound(width / 15.0), qRound(height / 15.0));
}
