#include "ui/send_feedback.h"

#include <QDir>
#include <QMessageBox>

#include "datapath/code_page.h"
#include "ui/send_files.h"

namespace ui {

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
    if (problem.kind == Kind::TimedOut)
        return QStringLiteral(
                   "发送超时：%2 字节中只发出了 %1 字节，设备在写超时内没有接收其余字节 (write timed out: %1 of "
                   "%2 bytes sent)")
            .arg(problem.sent)
            .arg(problem.total);
    QString text = QStringLiteral("发送失败：%2 字节中只发出了 %1 字节 (write failed: %1 of %2 bytes sent)")
                       .arg(problem.sent)
                       .arg(problem.total);
    if (problem.error != 0)
        text += QStringLiteral("：") + FileErrorText(problem.error);
    return text;
}

std::string_view SendPanePart(const std::string& text)
{
    if (text.size() <= kSendPaneLimit)
        return text;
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

QString SendRefusedText()
{
    return QStringLiteral(
               "没有发送：等待发送的数据已超过 %1 MB 的上限 (not sent: more than %1 MB are waiting to be sent)")
        .arg(datapath::SendWriter::kDefaultMaxPending / (1024 * 1024));
}

void ShowNotice(QPointer<QMessageBox>& box, QWidget* parent, const QString& text)
{
    if (!box) {
        box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvik"), text, QMessageBox::Ok, parent);
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
    }
    box->setText(text);
    box->show();
}

}  // namespace ui
