// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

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

// Shows `text` in a message box and returns at once: the window goes on
// working (sends and auto-send go on), and with Qt::WindowModal takes no
// input until the box is answered. A box still open from before takes the
// new text rather than another box opening over it.
void ShowNotice(QPointer<QMessageBox>& box, QWidget* parent, const QString& text,
                Qt::WindowModality modality = Qt::NonModal);

}  // namespace ui
