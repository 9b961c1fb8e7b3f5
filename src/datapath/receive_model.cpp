#include "datapath/receive_model.h"

#include <cinttypes>
#include <cstdio>

namespace datapath {

std::string FormatCounters(std::int64_t rx, std::int64_t tx)
{
    char line[64];
    std::snprintf(line, sizeof line, "RX: %6" PRId64 "\tTX: %6" PRId64, rx, tx);
    return line;
}

void ReceiveModel::ShowBatch(const std::uint8_t* bytes, std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_rx += static_cast<std::int64_t>(count);
    m_status = FormatCounters(m_rx, m_tx);
    if (!m_options.show)
        return;
    // Tested before appending, so the text may pass the threshold by one batch.
    if (m_options.autoClear && m_text.Size() > kAutoClearThreshold) {
        m_text.Clear();
        m_shown = 0;
        m_replaced = true;
    }
    m_text.AppendRendering(bytes, count, m_options.hex ? Rendering::Hex : Rendering::EscapedText);
}

ReceiveModel::Update ReceiveModel::TakeUpdate(std::size_t maxBytes)
{
    std::lock_guard lock(m_mutex);
    Update update;
    update.status = std::move(m_status);
    m_status.reset();
    update.replace = m_replaced;
    update.text = m_text.Substr(m_shown, maxBytes);
    m_shown += update.text.size();
    m_replaced = false;
    update.more = m_shown < m_text.Size();
    return update;
}

std::string ReceiveModel::TakeTextForDisplay()
{
    std::lock_guard lock(m_mutex);
    m_shown = m_text.Size();
    m_replaced = false;
    return m_text.Flatten();
}

void ReceiveModel::SetTextFromPane(std::string text)
{
    std::lock_guard lock(m_mutex);
    m_text.Assign(std::move(text));
    m_shown = m_text.Size();
    m_replaced = false;
}

void ReceiveModel::Clear()
{
    std::lock_guard lock(m_mutex);
    m_text.Clear();
    m_shown = 0;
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
    m_status.reset();
    return FormatCounters(m_rx, m_tx);
}

void ReceiveModel::ResetCounters()
{
    std::lock_guard lock(m_mutex);
    m_rx = 0;
    m_tx = 0;
    m_status.reset();
}

std::string ReceiveModel::Text() const
{
    std::lock_guard lock(m_mutex);
    return m_text.Flatten();
}

std::size_t ReceiveModel::TextSize() const
{
    std::lock_guard lock(m_mutex);
    return m_text.Size();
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
