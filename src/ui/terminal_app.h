// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The application: runs the terminal window; the program ends when it closes.
#pragma once

namespace ui {

class CTerminalApp {
public:
    // Runs the terminal window modally; returns false, so the program ends after it.
    bool InitInstance();
};

}  // namespace ui
