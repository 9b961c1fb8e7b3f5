// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "ui/send_files.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <cerrno>

#include "system/errno_text.h"

namespace ui {
namespace {

using Loader = datapath::SendFileLoader;

// Runs the file dialogs for sending, puts load and write failures into words, and saves the
// received text under a fixed name in the current directory. The two dialog functions share one
// helper and return an empty string on cancel. LoadFailureText and SaveReceivedFile both turn
// error numbers into text through FileErrorText, so the same cause reads the same for loading and
// saving.
QString KindText(Loader::FileKind kind)
{
    switch (kind) {
    case Loader::FileKind::Directory: return QStringLiteral("是一个目录 (a directory)");
    case Loader::FileKind::Fifo: return QStringLiteral("是一个命名管道 (a FIFO)");
    case Loader::FileKind::CharacterDevice: return QStringLiteral("是一个字符设备 (a character device)");
    case Loader::FileKind::BlockDevice: return QStringLiteral("是一个块设备 (a block device)");
    case Loader::FileKind::Socket: return QStringLiteral("是一个套接字 (a socket)");
    // Other leaves the switch for the general wording at the end, as a value outside the enum
    // would.
    case Loader::FileKind::Other: break;
    }
    return QStringLiteral("不是普通文件 (not a regular file)");
}

// Whole megabytes, rounded down: 10485760 bytes give "10", and 1048575 give "0".
QString Megabytes(std::uint64_t bytes) { return QString::number(bytes / (1024 * 1024)); }

// An existing file, chosen in the file dialog; empty when the user cancels.
QString AskForFileToOpen(QWidget* parent, const QString& caption, const QString& filter, const QString& defaultSuffix)
{
    QFileDialog dialog(parent, caption);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(filter);
    if (!defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(defaultSuffix);
    // exec() runs an event loop of its own until the dialog is answered, so timers and queued work
    // go on being handled meanwhile.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

}  // namespace

QString AskForSendFile(QWidget* parent)
{
    return AskForFileToOpen(parent, QString(), QStringLiteral("文本文件(*.txt)"), QStringLiteral("txt"));
}

QString AskForFileToSendAsIs(QWidget* parent)
{
    return AskForFileToOpen(parent, QStringLiteral("原样发送文件"), QStringLiteral("所有文件(*)"), QString());
}

QString LoadFailureText(const QString& path, const Loader::Result& result)
{
    const QString name = QDir::toNativeSeparators(path);
    switch (result.status) {
    case Loader::Result::Status::NotRegularFile:
        // Both values go into one arg() call, which fills the placeholders in a single pass; a
        // "%2" inside the file's name stays as it is.
        return QStringLiteral("不能发送 %1：它%2，只能发送普通文件 (only regular files can be sent)")
            .arg(name, KindText(result.kind));
    case Loader::Result::Status::TooLarge:
        return QStringLiteral("不能发送 %1：文件超过 %2 MB 的上限 (larger than the %2 MB limit)")
            .arg(name, Megabytes(Loader::kMaxFileSize));
    case Loader::Result::Status::Unreadable:
        return QStringLiteral("无法读取文件 %1：%2").arg(name, FileErrorText(result.error));
    // Neither of these is a failure to report, so both end in the empty string below.
    case Loader::Result::Status::Loaded:
    case Loader::Result::Status::Cancelled: break;
    }
    return {};
}

bool SaveReceivedFile(const datapath::TextSlice& text, QString& error)
{
    // The result is an error number, with 0 for success. The lambda passes the text on block by
    // block as the writer asks for it.
    const int failure = datapath::ReplaceFileContents(
        kReceivedFileName, [&](const datapath::BlockSink& write) { return text.ForEachBlock(write); });
    // `error` is written only on failure; after a success it still holds what the caller had in
    // it. The name is made absolute because the file is relative to the current directory, which
    // the user may not know.
    if (failure != 0)
        error =
            QStringLiteral("无法写入文件 %1：%2")
                .arg(QDir::current().absoluteFilePath(QString::fromLatin1(kReceivedFileName)), FileErrorText(failure));
    return failure == 0;
}

QString FileErrorText(int error)
{
    switch (error) {
    case ENOSPC: return QStringLiteral("磁盘已满 (disk full)");
    case EDQUOT: return QStringLiteral("磁盘配额已用完 (disk quota exceeded)");
    case EFBIG: return QStringLiteral("文件太大 (file too large)");
    case EROFS: return QStringLiteral("文件系统只读 (read-only file system)");
    case EACCES:
    case EPERM: return QStringLiteral("没有权限 (permission denied)");
    case ENOENT: return QStringLiteral("文件不存在 (no such file)");
    case EIO: return QStringLiteral("读写错误 (input/output error)");
    // Codes without wording of their own take the system's text, decoded from the locale's
    // encoding.
    default: return QString::fromLocal8Bit(sys::ErrnoText(error));
    }
}

}  // namespace ui
