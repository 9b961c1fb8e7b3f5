// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Saving the received text to "Rcv.txt" without holding up the window.
//
// A save takes a snapshot of the store (a few pieces, no copy of the text) and
// streams it to the file, block by block, on a thread of its own; what happened
// comes back to the owner's thread as a signal. A save asked for while one runs
// waits its turn; of several that wait, only the newest is made, since each
// save replaces the file anyway.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <thread>

#include "datapath/receive_store.h"

namespace ui {

class ReceivedFileSaver : public QObject {
    Q_OBJECT

public:
    explicit ReceivedFileSaver(QObject* parent = nullptr);
    // Waits for a save in progress, so that the file is whole when the program ends.
    ~ReceivedFileSaver() override;

    void Save(datapath::TextSlice text);
    // True from Save() until the last `saved` signal of the saves asked for.
    bool IsSaving() const { return m_worker.joinable(); }

signals:
    // After each save, on the owner's thread; `error` is empty when it succeeded.
    void saved(const QString& error);

private:
    void Start(datapath::TextSlice text);
    void Finished(const QString& error);

    std::thread m_worker;
    std::optional<datapath::TextSlice> m_waiting;
};

}  // namespace ui
