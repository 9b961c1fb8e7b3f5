// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/terminal_app.h"

#include <QApplication>

#include "dialog_templates.h"
#include "system/leave_within.h"
#include "ui/terminal_dlg.h"

namespace ui {

bool CTerminalApp::InitInstance()
{
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    QApplication::setApplicationVersion(QString::fromLatin1(resources::kVersion));
    QApplication::setDesktopFileName(QStringLiteral("tarvik"));
    CTerminalDlg dlg;
    dlg.exec();
    // Off the screen at once; then a save under way may finish and the
    // threads end, within a bound (README, "Ending").
    dlg.hide();
    QGuiApplication::sync();
    sys::LeaveWithin(sys::kLeaveBound);
    return false;
}

}  // namespace ui
