#include "ui/send_files.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSaveFile>

namespace ui {

QString AskForSendFile(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("文本文件(*.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

bool ReadSendFile(const QString& path, std::string& contents, QString& error)
{
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (!file.isOpen() || file.error() != QFileDevice::NoError) {
        error = QStringLiteral("无法读取文件 %1：%2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    bytes.replace("\r\n", "\n");
    contents.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

namespace {

bool WriteBlocks(QSaveFile& file, const datapath::TextSlice& text)
{
    return text.ForEachBlock([&](std::string_view block) {
        return file.write(block.data(), static_cast<qint64>(block.size())) == static_cast<qint64>(block.size());
    });
}

}  // namespace

bool SaveReceivedFile(const datapath::TextSlice& text, QString& error)
{
    const QString name = QString::fromLatin1(kReceivedFileName);
    QSaveFile file(name);
    const bool saved = file.open(QIODevice::WriteOnly) && WriteBlocks(file, text) && file.commit();
    if (!saved)
        error = QStringLiteral("无法写入文件 %1：%2").arg(QDir::current().absoluteFilePath(name), file.errorString());
    return saved;
}

}  // namespace ui
