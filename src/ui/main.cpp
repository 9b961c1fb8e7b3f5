// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Tarvik: a serial-port terminal.
#include <QApplication>
#include <iostream>

#include "system/large_blocks.h"
#include "ui/command_line.h"
#include "ui/terminal_app.h"

// Runs the terminal, unless AnswerInformationalOption gives an exit code: that is returned before
// the QApplication, which needs a display, is made.
int main(int argc, char* argv[])
{
    sys::KeepLargeBlocksInHeap();
    if (const std::optional<int> answered = ui::AnswerInformationalOption(argc, argv, std::cout))
        return *answered;
    QApplication application(argc, argv);
    ui::CTerminalApp theApp;
    theApp.InitInstance();
    return 0;
}
