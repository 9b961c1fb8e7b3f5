// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The status line's counters, and what assistive tools hear of them.
//
// A stream changes the counters at every refresh, twenty times a second, and
// a line edit tells assistive tools of each new text: a removal and an
// insertion through the accessibility bridge, each a message on the bus that
// costs the window's thread about a tenth of a millisecond and wakes every
// screen reader listening. The text itself is current at every refresh, on the
// screen and for a tool that reads it; its changes are told at most once per
// interval, as one change from the text last told to the text shown then, and
// the last of a burst once the interval is over.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>

#include "datapath/clock.h"
#include "ui/paced_call.h"

class QLineEdit;

namespace ui {

class StatusLine : public QObject {
public:
    static constexpr std::chrono::milliseconds kNoticeInterval{200};

    StatusLine(QLineEdit& field, const datapath::Clock& clock);

    // Shows `text`; nothing happens when the field shows it already (setting a
    // line edit's text lays it out and paints it again, even the same text).
    void Show(const QString& text);

private:
    void SetTextUntold(const QString& text);
    void Tell();

    QLineEdit& m_field;
    PacedCall m_notice;
    QString m_toldText;
    int m_toldCursor = 0;
};

}  // namespace ui
