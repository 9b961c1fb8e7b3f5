// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The About box: the program's name and version; pointing at its notice line
// tells the licence.
#pragma once

#include <QDialog>

namespace ui {

class CAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit CAboutBox(QWidget* parent = nullptr);
};

}  // namespace ui
