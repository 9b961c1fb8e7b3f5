// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/send_feedback.h"

#include <QDir>
#include <QMessageBox>

#include "ui/send_files.h"

namespace ui {

// Builds the texts the window shows while a send or a file load runs and when a send fails, and
// keeps one non-blocking message box per pointer it is given. The text functions hold no state:
// each turns a progress or problem record into a label with the Chinese wording first. ShowNotice
// is the only one that touches widgets, and it reuses the box its caller's pointer still refers
// to.
QString SendProgressLabel(const datapath::SendWriter::Progress& progress)
{
    QString label = QStringLiteral("正在发送：%1 / %2 字节").arg(progress.done).arg(progress.total);
    if (progress.held)
        label += QStringLiteral("\n设备发来 XOFF，暂停了发送，正在等待 XON (the device holds the line with XOFF)");
    return label;
}

QString LoadProgressLabel(const QString& path, const datapath::SendFileLoader::Progress& progress)
{
    return QStringLiteral("正在读取 %1：%2 / %3 字节")
        .arg(QDir::toNativeSeparators(path))
        .arg(progress.read)
        .arg(progress.total);
}

QString SendProblemText(const datapath::SendWriter::Problem& problem)
{
    using Kind = datapath::SendWriter::Problem::Kind;
    // The numbers in the placeholders decide what goes where: %1 takes the bytes sent and %2 the
    // total, though %2 stands first in the Chinese text.
    if (problem.kind == Kind::TimedOut)
        return QStringLiteral(
                   "发送超时：%2 字节中只发出了 %1 字节，设备在写超时内没有接收其余字节 (write timed out: %1 of "
                   "%2 bytes sent)")
            .arg(problem.sent)
            .arg(problem.total);
    QString text = QStringLiteral("发送失败：%2 字节中只发出了 %1 字节 (write failed: %1 of %2 bytes sent)")
                       .arg(problem.sent)
                       .arg(problem.total);
    // Zero means no error code came with the problem, so the text ends after the byte counts.
    if (problem.error != 0)
        text += QStringLiteral("：") + FileErrorText(problem.error);
    return text;
}

QString SendRefusedText()
{
    return QStringLiteral(
               "没有发送：等待发送的数据已超过 %1 MB 的上限 (not sent: more than %1 MB are waiting to be sent)")
        .arg(datapath::SendWriter::kDefaultMaxPending / (1024 * 1024));
}

void ShowNotice(QPointer<QMessageBox>& box, QWidget* parent, const QString& text, Qt::WindowModality modality)
{
    if (!box) {
        // The modality counts only here, when a box is made; one still open keeps what it was
        // given.
        box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvik"), text, QMessageBox::Ok, parent);
        box->setWindowModality(modality);
        // Closing deletes the box, which clears the caller's QPointer, so the next notice builds a
        // new one.
        box->setAttribute(Qt::WA_DeleteOnClose);
    }
    box->setText(text);
    box->show();
}

}  // namespace ui
