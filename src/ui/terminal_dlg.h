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
#include <atomic>
#include <cstdint>
#include <string>

#include "datapath/receive_model.h"
#include "datapath/receiver.h"
#include "link/serial_link.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class ReceiveView;
class TextPane;
namespace ui {
class ReceivedFileSaver;
}

class CTerminalDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTerminalDlg(QWidget* parent = nullptr, datapath::SecondsClock clock = datapath::LocalSecondsOfMinute);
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
    void ShowPortState(bool open);
    void StopReceiver();
    void OnBatchReceived(const std::uint8_t* bytes, std::size_t count);  // receiver thread
    void OnDeviceLost();                                                 // receiver thread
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

    QBasicTimer m_autoSendTimer;  // auto-send
    int m_autoSendIntervalMs = -1;
    QBasicTimer m_syncTimer;  // holds a receive-pane refresh back to the refresh rate
    QElapsedTimer m_sinceLastSync;
    std::atomic<bool> m_syncPending{false};
    bool m_sendPaneStale = false;  // the send pane may differ from the send text
    std::string m_sendPaneSource;  // the send text the pane was last set from
    QString m_chosenFileForTest;
    ui::ReceivedFileSaver* m_saver = nullptr;  // writes "Rcv.txt" off the window's thread
};
