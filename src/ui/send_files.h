// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The two text files of the terminal as the window presents them: the dialog
// that picks a file whose contents become the send text, the messages about
// it, and "Rcv.txt" in the current directory, which receives the received text.
#pragma once

#include <QString>
#include <string>

#include "datapath/text_files.h"
#include "datapath/receive_store.h"

class QWidget;

namespace ui {

inline constexpr const char* kReceivedFileName = "Rcv.txt";

// Asks for a text file to send; empty when the user cancels.
QString AskForSendFile(QWidget* parent);
// Asks for a file of any kind to send as it is; empty when the user cancels.
QString AskForFileToSendAsIs(QWidget* parent);
// Why the send file at `path` did not load, naming the file, for a message box.
QString LoadFailureText(const QString& path, const datapath::SendFileLoader::Result& result);
// Replaces "Rcv.txt" with exactly `text`, written a block at a time (no copy
// of the whole text). The old file stays whole until the new one is complete;
// on failure `error` names the file and the reason. Safe on any thread.
bool SaveReceivedFile(const datapath::TextSlice& text, QString& error);
// Why a file operation failed, in words a person can act on.
QString FileErrorText(int error);

}  // namespace ui
