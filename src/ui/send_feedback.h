// What the window tells the user about sends and about loading the send
// file: progress labels, the message for a send that did not go out whole,
// and a message box that does not stop the window.
#pragma once

#include <QPointer>
#include <QString>
#include <string>
#include <string_view>

#include "datapath/send_writer.h"
#include "datapath/text_files.h"

class QMessageBox;
class QWidget;

namespace ui {

QString SendProgressLabel(const datapath::SendWriter::Progress& progress);
QString LoadProgressLabel(const QString& path, const datapath::SendFileLoader::Progress& progress);
QString SendProblemText(const datapath::SendWriter::Problem& problem);
// Why a send was not even handed over: too much already waits to be written.
QString SendRefusedText();

// The send pane shows a send text whole up to kSendPaneLimit bytes. A longer
// one (a big file loaded to be sent) would take seconds and many times its
// size in memory to lay out in the pane, so the pane shows only its first
// lines, up to kSendPanePreview bytes, under a note, read-only.
inline constexpr std::size_t kSendPaneLimit = 1024 * 1024;
inline constexpr std::size_t kSendPanePreview = 4 * 1024;
// The part of `text` the pane shows: all of it, or its beginning.
std::string_view SendPanePart(const std::string& text);
// What the pane shows of a text of `size` bytes shown in part, in code page
// 936: a note that says so, then the text's beginning.
std::string PartialSendPaneText(std::string_view beginning, std::size_t size);

// Shows `text` in a message box that leaves the window working (sends and
// auto-send go on). A box still open from before takes the new text rather
// than another box opening over it.
void ShowNotice(QPointer<QMessageBox>& box, QWidget* parent, const QString& text);

}  // namespace ui
