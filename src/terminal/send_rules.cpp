// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "terminal/send_rules.h"

#include <algorithm>

#include "datapath/code_page.h"
#include "dialog_templates.h"
#include "terminal/integer_field.h"

namespace terminal {

// Reads the send period, sets the auto-send interval and cuts a long send text down to what its
// pane shows. A period out of range is both stored and reported: 90001 comes back with a message,
// while text that is no integer stores nothing. The cut made by SendPanePart is what
// PartialSendPaneText puts under its note.
PeriodPull PullPeriodText(const QString& text)
{
    PeriodPull pull;
    pull.stored = ParseIntegerField(text);
    if (!pull.stored)
        pull.failure = QString::fromUtf16(resources::kStringParseInt);
    else if (*pull.stored < kMinSendPeriod || *pull.stored > kMaxSendPeriod)
        pull.failure = QString::fromUtf16(resources::kStringParseIntRange)
                           .arg(QString::number(kMinSendPeriod), QString::number(kMaxSendPeriod));
    return pull;
}

std::optional<int> AutoSendInterval(bool autoSend, int period)
{
    if (!autoSend || period < 0)
        return std::nullopt;
    // A period of 0 to 9 ticks every 10 ms.
    return std::max(period, kMinTimerPeriodMs);
}

std::string_view SendPanePart(const std::string& text)
{
    if (text.size() <= kSendPaneLimit)
        return text;
    // The view points into `text`, which must outlive it. A last line break at offset 4000 leaves
    // 4001 bytes; with none, all 4096 stay.
    std::string_view part(text.data(), kSendPanePreview);
    // Whole lines, so that no character is cut in two.
    if (const std::size_t lineEnd = part.rfind('\n'); lineEnd != std::string_view::npos)
        part = part.substr(0, lineEnd + 1);
    return part;
}

std::string PartialSendPaneText(std::string_view beginning, std::size_t size)
{
    const QString note = QStringLiteral("【共 %1 字节，太长，不能在这里编辑；这里只显示开头，发送时发送全部内容。"
                                        "%1 bytes: too long to edit here; only the beginning is shown, Send sends "
                                        "all of it】\r\n")
                             .arg(size);
    return datapath::ToCodePage(note) + std::string(beginning) + datapath::ToCodePage(QStringLiteral("……"));
}

}  // namespace terminal
