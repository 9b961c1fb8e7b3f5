// The terminal window: settings, port lamp, receive and send panes, status
// line. It holds the terminal's state, owns the serial link and the receiver,
// and wires each control to a handler of a few lines.
//
// Received bytes reach it from the receiver thread through the receive model:
// the receiver runs the display pass per batch and posts at most one
// notification at a time; the window then brings the receive pane and the
// status line up to date, at most twenty times a second.
#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <string>

#include "datapath/receive_model.h"
#include "datapath/receiver.h"
#include "link/device_watch.h"
#include "datapath/send_writer.h"
#include "datapath/text_files.h"
#include "link/serial_link.h"
#include "ui/background_progress.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class ReceiveView;
class TextPane;
namespace ui {
class PortToolTips;
class ReceivedFileSaver;
}  // namespace ui

class CTerminalDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTerminalDlg(QWidget* parent = nullptr, datapath::Clock& clock = datapath::SystemClock::Instance());
    ~CTerminalDlg() override;

    // The control with this id, or null.
    QWidget* GetDlgItem(int id) const { return m_controls.value(id); }

    // Data exchange: pull (controls to fields, validated) and push (fields to controls).
    bool UpdateData(bool saveAndValidate = true);

    // Handlers of the window's events.
    bool ApplySettings();
    void OnSettingSelect();
    void OnSettingEdit();
    void OnOpenClose();
    void OnSend();
    void OnClearSend();
    void OnAutoSend();
    void OnClearReceive();
    void OnShowToggle();
    void OnClearCounters();
    void OnOptionClicked();
    void OnChooseFile();
    void OnSaveReceived();
    void OnSysCommand(int id);
    void SendText();
    void accept() override;  // OK: stops the receiver, closes the port, validates
    void reject() override;  // Esc and the close box: ends without validating

    // State, readable by tests and the benchmark.
    const CSerialLink& Link() const { return m_link; }
    const datapath::Receiver& Receiver() const { return m_receiver; }
    const datapath::SendWriter& Writer() const { return m_writer; }
    // True while the send file chosen last is still loading.
    bool LoadingSendFile() const { return m_loadProgress.IsWatching(); }
    ui::BackgroundProgress& SendProgress() { return m_sendProgress; }
    datapath::ReceiveModel& Model() { return m_model; }
    std::string ReceivedText() const { return m_model.Text(); }
    const std::string& SendTextField() const { return m_strSend; }
    void SetSendTextField(std::string bytes) { m_strSend = std::move(bytes); }
    int SendPeriod() const { return m_nSendPeriod; }
    bool ShowReceived() const { return m_bShowReceived; }
    // Period the auto-send timer runs at, in milliseconds; -1 while it is stopped.
    int AutoSendInterval() const { return m_autoSendTimer.isActive() ? m_autoSendIntervalMs : -1; }
    // Brings the panes up to date with everything received so far.
    void FlushReceived();
    // Why the port is closed, in full (the lamp's tooltip may be cut short); empty while open.
    const QString& PortReason() const { return m_portReason; }
    // True while the window waits for an unplugged device to come back.
    bool WaitingForDevice() const { return m_deviceWatch.IsWatching(); }
    // Where port numbers lead, instead of the machine's own /dev and /sys.
    void SetPortMapForTest(serial::PortMap ports);
    // True while "Rcv.txt" is being written (its result not shown yet).
    bool SavingReceived() const;
    // The file name OnChooseFile uses instead of asking, for automation.
    void SetChosenFileForTest(const QString& path) { m_chosenFileForTest = path; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void CreateControls();
    void FillSettingsLists();
    void ConnectHandlers();
    void SelectStoredSettings();
    void ShowPortState(bool open, const QString& whyClosed = {});
    void StopReceiver();
    void StopSending();
    void OnAutoSendTick();
    void OnSendFinished();
    void OnSendFileLoaded();
    ui::BackgroundProgress::State SendState() const;
    ui::BackgroundProgress::State LoadState() const;
    void OnBatchReceived(const std::uint8_t* bytes, std::size_t count);  // receiver thread
    void OnDeviceLost();                                                 // receiver thread
    void OnDeviceMayBeBack();                                            // watch thread
    void ReopenReturnedDevice();
    void ShowPortReason(const QString& reason);
    void ReportOpenFailure();
    void ScheduleSync();
    void SyncReceived();
    void ShowSpillProblem(const std::string& why);
    void PullReceivePane();
    void PushReceivePane();
    void PullSendPane();
    void PushSendPane();
    bool PullSendPeriod();
    void SetStatusText(const QString& text);
    void ApplyDisplayOptions();

    // Fields of the terminal.
    bool m_bShowReceived = true;
    CSerialLink m_link;
    datapath::ReceiveModel m_model;  // received text and counters
    datapath::Receiver m_receiver;
    datapath::SendWriter m_writer{m_link};  // every write of a send, off the window's thread
    datapath::SendFileLoader m_loader;
    QPixmap m_hIconOpen;
    QPixmap m_hIconClosed;
    QIcon m_hIcon;
    bool m_bAutoClear = false;
    bool m_bHexDisplay = false;
    bool m_bAutoSend = false;
    std::string m_strSend;  // bytes in code page 936
    int m_nSendPeriod = 1000;
    bool m_bAutoPriority = true;
    int m_nPortSel = 0;
    int m_nBaudSel = 6;
    int m_nParitySel = 0;
    int m_nDataBitsSel = 0;
    int m_nStopBitsSel = 0;

    // Controls.
    QHash<int, QWidget*> m_controls;
    QLineEdit* m_editStatus = nullptr;
    ReceiveView* m_editReceive = nullptr;
    QPushButton* m_btnShow = nullptr;
    QLabel* m_iconState = nullptr;
    QPushButton* m_btnOpenClose = nullptr;
    TextPane* m_editSend = nullptr;
    QComboBox* m_comboStopBits = nullptr;
    QComboBox* m_comboDataBits = nullptr;
    QComboBox* m_comboParity = nullptr;
    QComboBox* m_comboBaud = nullptr;
    QComboBox* m_comboPort = nullptr;
    QCheckBox* m_checkAutoClear = nullptr;
    QCheckBox* m_checkHex = nullptr;
    QCheckBox* m_checkAutoSend = nullptr;
    QLineEdit* m_editPeriod = nullptr;
    QCheckBox* m_checkAutoPriority = nullptr;
    ui::PortToolTips* m_portTips = nullptr;
    QString m_portReason;
    serial::DeviceWatch m_deviceWatch;  // waits for an unplugged device to return

    QBasicTimer m_autoSendTimer;  // auto-send
    int m_autoSendIntervalMs = -1;
    QBasicTimer m_syncTimer;  // holds a receive-pane refresh back to the refresh rate
    QElapsedTimer m_sinceLastSync;
    std::atomic<bool> m_syncPending{false};
    bool m_sendPaneStale = false;  // the send pane may differ from the send text
    std::string m_sendPaneSource;  // the part of the send text the pane was last set from
    QString m_chosenFileForTest;

    std::size_t m_sendPaneSourceSize = 0;  // the size of the send text the pane was last set from
    QString m_loadingPath;                 // the send file being loaded
    ui::BackgroundProgress m_sendProgress{this, QStringLiteral("发送"), [this] { return SendState(); }};
    ui::BackgroundProgress m_loadProgress{this, QStringLiteral("选择文件"), [this] { return LoadState(); }};
    QPointer<QMessageBox> m_sendProblemBox;
    ui::ReceivedFileSaver* m_saver = nullptr;  // writes "Rcv.txt" off the window's thread
};
