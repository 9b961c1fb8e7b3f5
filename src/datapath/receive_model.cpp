// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "datapath/receive_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace datapath {

std::string FormatCounters(std::int64_t rx, std::int64_t tx)
{
    char line[64];
    std::snprintf(line, sizeof line, "RX: %6" PRId64 "\tTX: %6" PRId64, rx, tx);
    return line;
}

ReceiveModel::ReceiveModel(ReceiveStore::Options storeOptions) : m_store(std::move(storeOptions)) {}

void ReceiveModel::ShowReceived(const std::uint8_t* bytes, std::size_t count, std::optional<ArrivalTime> arrival,
                                std::stop_token stop)
{
    {
        std::lock_guard lock(m_mutex);
        m_statusStale = true;
        m_rendering.clear();
        for (std::size_t done = 0; done < count; done += kPassSize)
            ShowPass(bytes + done, std::min(kPassSize, count - done));
        if (!m_rendering.empty())
            m_store.Append(m_rendering, arrival);
    }
    // A flood faster than the disk waits here, on the receiver's thread and
    // with the model free for the window, rather than filling memory.
    m_store.WaitForSpillToCatchUp(std::move(stop));
}

// One display pass; its rendering goes to m_rendering, the end of the text.
void ReceiveModel::ShowPass(const std::uint8_t* bytes, std::size_t count)
{
    m_rx += static_cast<std::int64_t>(count);
    if (!m_options.show)
        return;
    // Tested before appending, so the text may pass the threshold by one pass.
    if (m_options.autoClear && m_store.Size() + m_rendering.size() > kAutoClearThreshold) {
        m_store.Clear();
        m_rendering.clear();
        m_handed = 0;
        m_replaced = true;
    }
    AppendRendering(m_rendering, bytes, count, m_options.hex ? Rendering::Hex : Rendering::EscapedText);
}

ReceiveModel::Update ReceiveModel::TakeUpdate()
{
    std::lock_guard lock(m_mutex);
    Update update;
    // Formatted here rather than per batch: a flood brings thousands of
    // batches between two looks of the window, which shows only the last line.
    if (std::exchange(m_statusStale, false))
        update.status = FormatCounters(m_rx, m_tx);
    update.replaced = std::exchange(m_replaced, false);
    update.spillProblem = m_store.TakeSpillProblem();
    const std::size_t size = m_store.Size();
    update.appended = m_store.Slice(m_handed, size - m_handed);
    m_handed = size;
    return update;
}

TextSlice ReceiveModel::TakeAll()
{
    std::lock_guard lock(m_mutex);
    TextSlice text = m_store.Snapshot();
    m_handed = text.Size();
    m_replaced = false;
    return text;
}

void ReceiveModel::ReplaceHanded(const TextSlice& text)
{
    std::lock_guard lock(m_mutex);
    // Bytes after m_handed arrived after the window last looked: the user never
    // saw them, so they stay, after the pane's text, and RX still matches.
    m_store.Replace(0, m_handed, text);
    m_handed = text.Size();
    m_replaced = false;
}

void ReceiveModel::Clear()
{
    std::lock_guard lock(m_mutex);
    m_store.Clear();
    m_handed = 0;
    m_replaced = true;
}

void ReceiveModel::SetOptions(const DisplayOptions& options)
{
    std::lock_guard lock(m_mutex);
    m_options = options;
}

std::string ReceiveModel::AddSent(std::int64_t count)
{
    std::lock_guard lock(m_mutex);
    m_tx += count;
    m_statusStale = false;
    return FormatCounters(m_rx, m_tx);
}

void ReceiveModel::ResetCounters()
{
    std::lock_guard lock(m_mutex);
    m_rx = 0;
    m_tx = 0;
    m_statusStale = false;
}

std::int64_t ReceiveModel::RxCount() const
{
    std::lock_guard lock(m_mutex);
    return m_rx;
}

std::int64_t ReceiveModel::TxCount() const
{
    std::lock_guard lock(m_mutex);
    return m_tx;
}

}  // namespace datapath
