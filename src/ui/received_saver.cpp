// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/received_saver.h"

#include "ui/send_files.h"

namespace ui {

ReceivedFileSaver::ReceivedFileSaver(QObject* parent) : QObject(parent) {}

ReceivedFileSaver::~ReceivedFileSaver()
{
    // Its result, posted to this object, goes with it.
    if (m_worker.joinable())
        m_worker.join();
}

void ReceivedFileSaver::Save(datapath::TextSlice text)
{
    if (IsSaving()) {
        m_waiting = std::move(text);
        return;
    }
    Start(std::move(text));
}

void ReceivedFileSaver::Start(datapath::TextSlice text)
{
    m_worker = std::thread([this, text = std::move(text)] {
        QString error;
        SaveReceivedFile(text, error);
        QMetaObject::invokeMethod(
            this, [this, error] { Finished(error); }, Qt::QueuedConnection);
    });
}

void ReceivedFileSaver::Finished(const QString& error)
{
    // The worker has nothing left to do but return.
    m_worker.join();
    if (m_waiting) {
        Start(std::move(*m_waiting));
        m_waiting.reset();
    }
    emit saved(error);
}

}  // namespace ui
