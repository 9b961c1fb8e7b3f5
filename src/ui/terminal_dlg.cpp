#include "ui/terminal_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimerEvent>
#include <array>

#include "datapath/code_page.h"
#include "datapath/escape_codec.h"
#include "dialog_templates.h"
#include "ui/about_box.h"
#include "ui/data_exchange.h"
#include "ui/dialog_builder.h"
#include "ui/icons.h"
#include "ui/port_tooltips.h"
#include "ui/reasons.h"
#include "ui/send_feedback.h"
#include "ui/receive_view.h"
#include "ui/received_saver.h"
#include "ui/send_files.h"
#include "ui/text_pane.h"

using namespace resources;
using datapath::Priority;

namespace {

constexpr int kMinSendPeriod = 1;
constexpr int kMaxSendPeriod = 90000;
// The window system never runs a timer faster than this.
constexpr int kMinTimerPeriodMs = 10;
// A stream of received bytes refreshes the receive pane and the status line
// twenty times a second. Each refresh is a paint and a transfer to the display
// whose cost grows with the rate; a faster refresh of a scrolling log shows the
// eye nothing more. The first bytes after a quiet spell are shown at once.
constexpr int kRefreshIntervalMs = 50;

template <typename Items>
void FillCombo(QComboBox* combo, const Items& items)
{
    for (const char16_t* item : items)
        combo->addItem(QString::fromUtf16(item));
}

bool InRange(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

// Text for the send pane: the terminal keeps CR LF where the pane shows a line break.
QString TextForPane(std::string_view bytes) { return datapath::CrLfToLineBreaks(datapath::FromCodePage(bytes)); }

std::string FieldFromPane(const QString& text) { return datapath::ToCodePage(datapath::LineBreaksToCrLf(text)); }

}  // namespace

CTerminalDlg::CTerminalDlg(QWidget* parent, datapath::Clock& clock)
    : QDialog(parent),
      m_receiver(
          m_link, [this](const std::uint8_t* bytes, std::size_t count) { OnBatchReceived(bytes, count); },
          [this] { OnDeviceLost(); }, clock),
      m_hIcon(ui::ApplicationIcon()), m_deviceWatch([this] { OnDeviceMayBeBack(); })
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    CreateControls();
    FillSettingsLists();
    m_portTips = new ui::PortToolTips(m_comboPort, [this] { return m_link.Ports().Targets(); });
    ConnectHandlers();
    m_saver = new ui::ReceivedFileSaver(this);
    connect(m_saver, &ui::ReceivedFileSaver::saved, this, [this](const QString& error) {
        if (!error.isEmpty())
            QMessageBox::warning(this, QStringLiteral("Tarvik"), error);
    });
    UpdateData(false);
    setWindowIcon(m_hIcon);
    m_hIconOpen = ui::IconPixmap(IDI_PORT_OPEN);
    m_hIconClosed = ui::IconPixmap(IDI_PORT_CLOSED);
    SelectStoredSettings();
    SetStatusText(QStringLiteral("TX: 0\t\tRX:  0"));
    connect(&m_sendProgress, &ui::BackgroundProgress::finished, this, &CTerminalDlg::OnSendFinished);
    connect(&m_sendProgress, &ui::BackgroundProgress::cancelRequested, this, [this] { m_writer.Cancel(); });
    connect(&m_loadProgress, &ui::BackgroundProgress::finished, this, &CTerminalDlg::OnSendFileLoaded);
    connect(&m_loadProgress, &ui::BackgroundProgress::cancelRequested, this, [this] { m_loader.Cancel(); });
    ApplySettings();
    GetDlgItem(IDOK_BUTTON)->setFocus();
}

CTerminalDlg::~CTerminalDlg()
{
    m_deviceWatch.Stop();
    StopSending();
    m_loader.Cancel();
    StopReceiver();
    m_link.Close();
}

void CTerminalDlg::CreateControls()
{
    m_controls = ui::BuildDialog(*this, kTerminalTemplate).controls;
    m_editStatus = qobject_cast<QLineEdit*>(GetDlgItem(IDC_STATUS));
    m_editReceive = qobject_cast<ReceiveView*>(GetDlgItem(IDC_RECEIVE));
    m_btnShow = qobject_cast<QPushButton*>(GetDlgItem(IDC_SHOW_TOGGLE));
    m_iconState = qobject_cast<QLabel*>(GetDlgItem(IDC_PORT_STATE));
    m_btnOpenClose = qobject_cast<QPushButton*>(GetDlgItem(IDC_OPEN_CLOSE));
    m_editSend = qobject_cast<TextPane*>(GetDlgItem(IDC_SEND));
    m_comboStopBits = qobject_cast<QComboBox*>(GetDlgItem(IDC_STOPBITS));
    m_comboDataBits = qobject_cast<QComboBox*>(GetDlgItem(IDC_DATABITS));
    m_comboParity = qobject_cast<QComboBox*>(GetDlgItem(IDC_PARITY));
    m_comboBaud = qobject_cast<QComboBox*>(GetDlgItem(IDC_BAUD));
    m_comboPort = qobject_cast<QComboBox*>(GetDlgItem(IDC_PORT));
    m_checkAutoClear = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_CLEAR));
    m_checkHex = qobject_cast<QCheckBox*>(GetDlgItem(IDC_HEX_DISPLAY));
    m_checkAutoSend = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_SEND));
    m_editPeriod = qobject_cast<QLineEdit*>(GetDlgItem(IDC_SEND_PERIOD));
    m_checkAutoPriority = qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTO_PRIORITY));
    // The pane shows the received text where it is kept and edits it there.
    m_editReceive->setStore(&m_model.Store());
}

void CTerminalDlg::FillSettingsLists()
{
    FillCombo(m_comboPort, kPortItems);
    for (std::uint32_t rate : kBaudRates)
        m_comboBaud->addItem(QString::number(rate));
    FillCombo(m_comboParity, kParityItems);
    FillCombo(m_comboDataBits, kDataBitsItems);
    FillCombo(m_comboStopBits, kStopBitsItems);
}

void CTerminalDlg::ConnectHandlers()
{
    auto onClick = [this](int id, void (CTerminalDlg::*handler)()) {
        connect(qobject_cast<QAbstractButton*>(GetDlgItem(id)), &QAbstractButton::clicked, this, handler);
    };
    onClick(IDOK_BUTTON, &CTerminalDlg::accept);
    onClick(IDC_CLEAR_RECEIVE, &CTerminalDlg::OnClearReceive);
    onClick(IDC_OPEN_CLOSE, &CTerminalDlg::OnOpenClose);
    onClick(IDC_CHOOSE_FILE, &CTerminalDlg::OnChooseFile);
    onClick(IDC_SAVE_RECEIVED, &CTerminalDlg::OnSaveReceived);
    onClick(IDC_SEND_BUTTON, &CTerminalDlg::OnSend);
    onClick(IDC_CLEAR_SEND, &CTerminalDlg::OnClearSend);
    onClick(IDC_SHOW_TOGGLE, &CTerminalDlg::OnShowToggle);
    onClick(IDC_AUTO_SEND, &CTerminalDlg::OnAutoSend);
    onClick(IDC_CLEAR_COUNTERS, &CTerminalDlg::OnClearCounters);
    for (int id : {IDC_AUTO_CLEAR, IDC_HEX_DISPLAY, IDC_AUTO_PRIORITY})
        onClick(id, &CTerminalDlg::OnOptionClicked);
    for (QComboBox* combo : {m_comboPort, m_comboBaud, m_comboParity, m_comboDataBits, m_comboStopBits}) {
        connect(combo, &QComboBox::activated, this, &CTerminalDlg::OnSettingSelect);
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, &CTerminalDlg::OnSettingEdit);
    }
}

void CTerminalDlg::SelectStoredSettings()
{
    m_comboPort->setCurrentIndex(m_nPortSel);
    m_comboBaud->setCurrentIndex(m_nBaudSel);
    m_comboParity->setCurrentIndex(m_nParitySel);
    m_comboDataBits->setCurrentIndex(m_nDataBitsSel);
    m_comboStopBits->setCurrentIndex(m_nStopBitsSel);
}

// ---- Port control ----

bool CTerminalDlg::ApplySettings()
{
    StopSending();
    StopReceiver();
    if (m_link.IsOpen())
        m_link.Close();
    const bool selectionsValid = InRange(m_nPortSel, kPortItems.size()) && InRange(m_nBaudSel, kBaudRates.size()) &&
                                 InRange(m_nParitySel, kParityItems.size()) &&
                                 InRange(m_nDataBitsSel, kDataBitsItems.size()) &&
                                 InRange(m_nStopBitsSel, kStopBitsItems.size());
    if (selectionsValid) {
        m_link.m_nPort = static_cast<std::uint8_t>(m_nPortSel + 1);
        m_link.m_dwBaudRate = kBaudRates[static_cast<std::size_t>(m_nBaudSel)];
        m_link.m_nDataBits = static_cast<std::uint8_t>(m_nDataBitsSel + 8);
        m_link.m_nParity = static_cast<std::uint8_t>(m_nParitySel);
        m_link.m_nStopBits = static_cast<std::uint8_t>(m_nStopBitsSel);
    }
    // Every open reads the port map afresh; the tooltips show what it read.
    m_portTips->Refresh();
    if (!selectionsValid || !m_link.Open()) {
        ShowPortState(false, selectionsValid ? QString::fromStdString(m_link.LastError())
                                             : QStringLiteral("设置无效 (a settings box has no item selected)"));
        ReportOpenFailure();
        // Waiting for an unplugged device goes on while the user still asks for that device.
        if (m_link.Device() != m_deviceWatch.Path())
            m_deviceWatch.Stop();
        return false;
    }
    m_deviceWatch.Stop();
    ShowPortState(true);
    m_receiver.Start();
    return true;
}

void CTerminalDlg::ShowPortState(bool open, const QString& whyClosed)
{
    m_iconState->setPixmap(open ? m_hIconOpen : m_hIconClosed);
    m_btnOpenClose->setText(open ? QStringLiteral("关闭串口") : QStringLiteral("打开串口"));
    // The lamp in words for screen readers, changed together with its icon.
    m_iconState->setAccessibleName(open ? QStringLiteral("串口状态：已打开") : QStringLiteral("串口状态：已关闭"));
    ShowPortReason(open ? QString() : whyClosed);
}

void CTerminalDlg::ShowPortReason(const QString& reason)
{
    // Why the port is closed: in full for screen readers, cut short for whoever points at the lamp.
    m_portReason = reason;
    m_iconState->setAccessibleDescription(reason);
    m_iconState->setToolTip(ui::ElidedToolTip(reason));
}

void CTerminalDlg::ReportOpenFailure() { ui::ReportReason(QString::fromStdString(m_link.LastError())); }

void CTerminalDlg::StopReceiver() { m_receiver.Stop(); }

// Ends a running send at once and joins the writer, so that the port can close.
void CTerminalDlg::StopSending()
{
    m_writer.Stop();
    m_sendProgress.Stop();
}

void CTerminalDlg::OnSettingSelect()
{
    UpdateData(true);
    m_nPortSel = m_comboPort->currentIndex();
    m_nBaudSel = m_comboBaud->currentIndex();
    m_nParitySel = m_comboParity->currentIndex();
    m_nDataBitsSel = m_comboDataBits->currentIndex();
    m_nStopBitsSel = m_comboStopBits->currentIndex();
    ApplySettings();
}

void CTerminalDlg::OnSettingEdit() { UpdateData(false); }

void CTerminalDlg::OnOpenClose()
{
    if (m_link.IsOpen()) {
        // The user's own close: a device that comes back later stays closed.
        m_deviceWatch.Stop();
        StopSending();
        StopReceiver();
        m_link.Close();
        ShowPortState(false);
        return;
    }
    UpdateData(true);
    ApplySettings();
}

void CTerminalDlg::accept()
{
    m_deviceWatch.Stop();
    StopSending();
    StopReceiver();
    if (m_link.IsOpen())
        m_link.Close();
    if (!UpdateData(true)) {
        // The port is closed by now, whatever the validation says.
        ShowPortState(false);
        return;
    }
    m_autoSendTimer.stop();
    QDialog::accept();
}

void CTerminalDlg::reject()
{
    m_deviceWatch.Stop();
    StopSending();
    StopReceiver();
    m_autoSendTimer.stop();
    QDialog::reject();
}

// ---- Receiving ----

void CTerminalDlg::OnBatchReceived(const std::uint8_t* bytes, std::size_t count)
{
    m_model.ShowBatch(bytes, count, m_receiver.StopToken());
    // One notification in flight at a time: a slow pane must not pile up events.
    if (!m_syncPending.exchange(true))
        QMetaObject::invokeMethod(this, &CTerminalDlg::ScheduleSync, Qt::QueuedConnection);
}

void CTerminalDlg::OnDeviceLost()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The device went away (a USB adapter pulled out): show the port closed.
            if (!m_link.IsOpen() || !m_link.DeviceLost())
                return;
            StopSending();
            StopReceiver();
            FlushReceived();
            m_link.Close();
            ShowPortState(false);
            // Plugged back in, it opens again by itself.
            const bool watching = m_deviceWatch.Start(m_link.Device());
            ShowPortReason(QStringLiteral("设备已断开 (device disconnected)") +
                           (watching ? QStringLiteral(": it reopens when it is back") : QString()));
            ui::ReportReason(QString::fromStdString(m_link.Device()) + QStringLiteral(": ") + m_portReason);
        },
        Qt::QueuedConnection);
}

void CTerminalDlg::OnDeviceMayBeBack()
{
    QMetaObject::invokeMethod(this, &CTerminalDlg::ReopenReturnedDevice, Qt::QueuedConnection);
}

// The same device with the same settings, text and counters as they were.
void CTerminalDlg::ReopenReturnedDevice()
{
    if (!m_deviceWatch.IsWatching() || m_link.IsOpen())
        return;
    if (!m_link.Reopen()) {
        // Often udev has not given a new node its group yet; its next change tries again.
        ShowPortReason(QString::fromStdString(m_link.LastError()));
        ReportOpenFailure();
        return;
    }
    m_deviceWatch.Stop();
    ShowPortState(true);
    m_receiver.Start();
}

void CTerminalDlg::SetPortMapForTest(serial::PortMap ports)
{
    m_link.SetPortMap(std::move(ports));
    m_portTips->Refresh();
}

void CTerminalDlg::ScheduleSync()
{
    if (m_sinceLastSync.isValid() && m_sinceLastSync.elapsed() < kRefreshIntervalMs) {
        if (!m_syncTimer.isActive())
            m_syncTimer.start(static_cast<int>(kRefreshIntervalMs - m_sinceLastSync.elapsed()), this);
        return;
    }
    SyncReceived();
}

void CTerminalDlg::SyncReceived()
{
    m_syncTimer.stop();
    m_sinceLastSync.start();
    m_syncPending.store(false);
    // The pane reads the store itself: the update only says where it changed.
    const datapath::ReceiveModel::Update update = m_model.TakeUpdate(0);
    if (update.status)
        SetStatusText(QString::fromStdString(*update.status));
    if (!update.spillProblem.empty())
        ShowSpillProblem(update.spillProblem);
    if (update.changedFrom != std::string::npos)
        m_editReceive->textChanged(update.changedFrom);
}

void CTerminalDlg::ShowSpillProblem(const std::string& why)
{
    // Not modal: the window goes on receiving while the box is up.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvik"),
                                QStringLiteral("接收的文本无法写入临时文件，将保留在内存中。\n"
                                               "The received text cannot be moved to a temporary file and stays in "
                                               "memory:\n%1")
                                    .arg(QString::fromStdString(why)),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void CTerminalDlg::FlushReceived() { SyncReceived(); }

void CTerminalDlg::SetStatusText(const QString& text) { m_editStatus->setText(text); }

void CTerminalDlg::ApplyDisplayOptions()
{
    m_model.SetOptions({m_bShowReceived, m_bAutoClear, m_bHexDisplay});
    m_receiver.SetAutoPriority(m_bAutoPriority);
}

// ---- Data exchange ----

bool CTerminalDlg::UpdateData(bool saveAndValidate)
{
    if (!saveAndValidate) {
        m_checkAutoClear->setChecked(m_bAutoClear);
        m_checkHex->setChecked(m_bHexDisplay);
        m_checkAutoSend->setChecked(m_bAutoSend);
        PushReceivePane();
        PushSendPane();
        m_editPeriod->setText(QString::number(m_nSendPeriod));
        m_checkAutoPriority->setChecked(m_bAutoPriority);
        return true;
    }
    m_bAutoClear = m_checkAutoClear->isChecked();
    m_bHexDisplay = m_checkHex->isChecked();
    m_bAutoSend = m_checkAutoSend->isChecked();
    PullReceivePane();
    PullSendPane();
    const bool periodValid = PullSendPeriod();
    if (periodValid)
        m_bAutoPriority = m_checkAutoPriority->isChecked();
    ApplyDisplayOptions();
    return periodValid;
}

// The pane edits the received text in place, so neither direction has text to
// copy: both only bring the pane up to date with what was received.
void CTerminalDlg::PullReceivePane() { FlushReceived(); }

void CTerminalDlg::PushReceivePane() { FlushReceived(); }

void CTerminalDlg::PullSendPane()
{
    // A pane nobody touched leaves its field as it was, byte for byte.
    if (!m_editSend->isUserModified())
        return;
    m_strSend = FieldFromPane(m_editSend->logicalText());
    m_editSend->clearUserModified();
    m_sendPaneStale = true;
}

void CTerminalDlg::PushSendPane()
{
    const std::string_view shown = ui::SendPanePart(m_strSend);
    if (!m_sendPaneStale && !m_editSend->isUserModified() && m_sendPaneSourceSize == m_strSend.size() &&
        m_sendPaneSource == shown)
        return;
    const bool whole = shown.size() == m_strSend.size();
    m_editSend->setLogicalText(whole ? TextForPane(m_strSend)
                                     : ui::PartialSendPaneText(TextForPane(shown), m_strSend.size()));
    // Shown in part, the text cannot be edited in the pane.
    m_editSend->setReadOnly(!whole);
    m_sendPaneSource = shown;
    m_sendPaneSourceSize = m_strSend.size();
    m_sendPaneStale = false;
}

bool CTerminalDlg::PullSendPeriod()
{
    const std::optional<int> period = ui::ParseIntegerField(m_editPeriod->text());
    QString failure;
    if (!period) {
        failure = QString::fromUtf16(kStringParseInt);
    } else {
        m_nSendPeriod = *period;
        if (m_nSendPeriod < kMinSendPeriod || m_nSendPeriod > kMaxSendPeriod)
            failure = QString::fromUtf16(kStringParseIntRange)
                          .arg(QString::number(kMinSendPeriod), QString::number(kMaxSendPeriod));
    }
    if (failure.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tarvik"), failure, QMessageBox::Ok, this);
    box.exec();
    m_editPeriod->setFocus();
    m_editPeriod->selectAll();
    return false;
}

// ---- Sending ----

void CTerminalDlg::OnSend()
{
    UpdateData(true);
    SendText();
    // An answer to what was just sent should be collected promptly.
    m_receiver.SetPriority(Priority::AboveNormal);
}

void CTerminalDlg::SendText()
{
    std::string bytes = datapath::DecodeEscapes(m_strSend);
    const auto count = static_cast<std::int64_t>(bytes.size());
    // The writer thread writes; this thread only hands the bytes over. With
    // the port closed nothing would leave, and TX counts the bytes all the same.
    if (m_link.IsOpen()) {
        if (!m_writer.Send(std::move(bytes))) {
            ui::ShowNotice(m_sendProblemBox, this, ui::SendRefusedText());
            return;
        }
        m_sendProgress.Watch();
    }
    SetStatusText(QString::fromStdString(m_model.AddSent(count)));
}

void CTerminalDlg::OnAutoSendTick()
{
    // Skipped while a send is still going out, so that a held line cannot pile up sends.
    if (!m_writer.Busy())
        SendText();
}

ui::BackgroundProgress::State CTerminalDlg::SendState() const
{
    const datapath::SendWriter::Progress progress = m_writer.CurrentProgress();
    return {progress.done, progress.total, !progress.busy, ui::SendProgressLabel(progress)};
}

void CTerminalDlg::OnSendFinished()
{
    if (const auto problem = m_writer.TakeProblem())
        ui::ShowNotice(m_sendProblemBox, this, ui::SendProblemText(*problem));
}

void CTerminalDlg::OnClearSend()
{
    m_strSend.clear();
    UpdateData(false);
}

void CTerminalDlg::OnAutoSend()
{
    UpdateData(true);
    m_autoSendTimer.stop();
    // A negative period never fires, and none runs faster than the system's minimum.
    if (m_bAutoSend && m_nSendPeriod >= 0) {
        m_autoSendIntervalMs = std::max(m_nSendPeriod, kMinTimerPeriodMs);
        m_autoSendTimer.start(m_autoSendIntervalMs, this);
    }
}

void CTerminalDlg::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_autoSendTimer.timerId())
        OnAutoSendTick();
    else if (event->timerId() == m_syncTimer.timerId())
        SyncReceived();
    else
        QDialog::timerEvent(event);
}

// ---- Receive panel and counters ----

void CTerminalDlg::OnClearReceive()
{
    UpdateData(true);
    m_model.Clear();
    UpdateData(false);
}

void CTerminalDlg::OnShowToggle()
{
    UpdateData(true);
    m_bShowReceived = !m_bShowReceived;
    ApplyDisplayOptions();
    m_btnShow->setText(m_bShowReceived ? QStringLiteral("停止显示") : QStringLiteral("继续显示"));
}

void CTerminalDlg::OnClearCounters()
{
    m_model.ResetCounters();
    SetStatusText(QString::fromUtf8(datapath::kCountersClearedText));
}

void CTerminalDlg::OnOptionClicked()
{
    UpdateData(true);
    if (!m_bAutoPriority)
        m_receiver.SetPriority(Priority::Normal);
}

// ---- Files ----

void CTerminalDlg::OnChooseFile()
{
    UpdateData(true);
    const QString path = m_chosenFileForTest.isEmpty() ? ui::AskForSendFile(this) : m_chosenFileForTest;
    if (path.isEmpty())
        return;
    m_loadingPath = path;
    m_loader.Start(QFile::encodeName(path).toStdString());
    m_loadProgress.Watch();
}

ui::BackgroundProgress::State CTerminalDlg::LoadState() const
{
    const datapath::SendFileLoader::Progress progress = m_loader.CurrentProgress();
    return {progress.read, progress.total, !progress.busy, ui::LoadProgressLabel(m_loadingPath, progress)};
}

void CTerminalDlg::OnSendFileLoaded()
{
    std::optional<datapath::SendFileLoader::Result> result = m_loader.TakeResult();
    if (!result || result->status == datapath::SendFileLoader::Result::Status::Cancelled)
        return;
    if (result->status != datapath::SendFileLoader::Result::Status::Loaded) {
        QMessageBox::warning(this, QStringLiteral("Tarvik"), ui::LoadFailureText(m_loadingPath, *result));
        return;
    }
    m_strSend = std::move(result->bytes);
    UpdateData(false);
}

void CTerminalDlg::OnSaveReceived()
{
    // The text of this moment, written on another thread: a long capture takes
    // a while to write, and the window goes on meanwhile.
    m_saver->Save(m_model.Store().Snapshot());
}

bool CTerminalDlg::SavingReceived() const { return m_saver->IsSaving(); }

// ---- About ----

void CTerminalDlg::OnSysCommand(int id)
{
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutBox about(this);
        about.exec();
    }
}

void CTerminalDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // The window manager owns the title-bar menu, so the About item lives in a
    // menu on the window's background instead.
    QMenu menu(this);
    menu.addSeparator();
    QAction* about = menu.addAction(QString::fromUtf16(kStringAbout));
    if (menu.exec(event->globalPos()) == about)
        OnSysCommand(IDM_ABOUTBOX);
}
