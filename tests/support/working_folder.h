// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A temporary folder that is the current folder for as long as it lives, so
// that what the window saves where it runs ("Rcv.txt") lands there and never
// in the source tree; the folder that was current before is current again after.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

class WorkingFolder : public QTemporaryDir {
public:
    WorkingFolder() : m_previous(QDir::currentPath())
    {
        if (isValid())
            QDir::setCurrent(path());
    }
    ~WorkingFolder() { QDir::setCurrent(m_previous); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    QString m_previous;
};
