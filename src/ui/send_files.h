// The two text files of the terminal: a file whose contents become the send
// text, and "Rcv.txt" in the current directory, which receives the received text.
#pragma once

#include <QString>
#include <string>

#include "datapath/receive_store.h"

class QWidget;

namespace ui {

inline constexpr const char* kReceivedFileName = "Rcv.txt";

// Asks for a text file to send; empty when the user cancels.
QString AskForSendFile(QWidget* parent);
// Reads every byte of the file, CR LF read as LF; other bytes, NUL included,
// as they are. On failure `contents` is untouched and `error` names the file
// and the reason.
bool ReadSendFile(const QString& path, std::string& contents, QString& error);
// Replaces "Rcv.txt" with exactly `text`, written a block at a time (no copy
// of the whole text). The old file stays whole until the new one is complete;
// on failure `error` names the file and the reason. Safe on any thread.
bool SaveReceivedFile(const datapath::TextSlice& text, QString& error);

}  // namespace ui
