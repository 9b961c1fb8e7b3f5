// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The base of the window's test suites: the terminal window with COM1 on a
// pseudo-terminal the test plays the device on, and the helpers every suite
// drives it with. A suite derives from it, shows the window with the
// collaborators it needs and keeps its own helpers to itself. (Apart from
// window_fixture.h, which the benchmarks use without GoogleTest.)
#pragma once

#include "fake_clock.h"
#include "gui_helpers.h"
#include "pty_pair.h"
#include "ui/icons.h"
#include "ui/terminal_dlg.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <gtest/gtest.h>

#include <memory>
#include <utility>

// Whether `label` shows icon resource `iconId` drawn for the label's screen:
// as many device pixels as its pixel density gives, not a smaller drawing
// scaled up.
inline bool ShowsIcon(const QLabel* label, int iconId)
{
    const QPixmap shown = label->pixmap();
    return shown.devicePixelRatio() == label->devicePixelRatioF() &&
           shown.toImage() == ui::IconPixmap(iconId, 32, label->devicePixelRatioF()).toImage();
}

class WindowTest : public testing::Test {
protected:
    void TearDown() override { dlg.reset(); }

    // COM1 on the device and nothing of the machine's own ports; the rest as the window's own.
    ui::CTerminalDlg::Collaborators OnDevice() const
    {
        ui::CTerminalDlg::Collaborators collaborators;
        collaborators.ports = PortsWithCom1(device.SlavePath());
        return collaborators;
    }
    // Makes the window with `collaborators` and shows it.
    void Show(ui::CTerminalDlg::Collaborators collaborators)
    {
        dlg = std::make_unique<ui::CTerminalDlg>(std::move(collaborators));
        dlg->show();
    }
    // Shows the window with `ports`, the clock, the device calls and
    // `shownMessages` (message boxes when null), and waits for the answer to its first open.
    void ShowSettled(serial::PortMap ports, std::shared_ptr<ui::Messages> shownMessages)
    {
        ui::CTerminalDlg::Collaborators collaborators;
        collaborators.ports = std::move(ports);
        collaborators.deviceCalls = deviceCalls;
        collaborators.clock = &clock;
        collaborators.messages = std::move(shownMessages);
        Show(std::move(collaborators));
        ASSERT_TRUE(Settled());
    }
    // Waits for the answer to the window's first open; a success when it opened the link.
    testing::AssertionResult Opened()
    {
        if (!WaitUntil([&] { return Core().Port() != terminal::PortState::Opening; }))
            return testing::AssertionFailure() << "the first open is not answered";
        if (!Core().Link().IsOpen())
            return testing::AssertionFailure() << Core().PortReason();
        return testing::AssertionSuccess();
    }

    const terminal::TerminalCore& Core() const { return dlg->Core(); }
    template <typename T = QWidget>
    T* Item(int id)
    {
        return qobject_cast<T*>(dlg->GetDlgItem(id));
    }
    void Click(int id) { Item<QAbstractButton>(id)->click(); }
    // Waits until the port is where the last request leads: no open under
    // way, and the link open exactly when the port shows open.
    bool Settled()
    {
        return WaitUntil([&] {
            const terminal::PortState state = Core().Port();
            return state != terminal::PortState::Opening &&
                   Core().Link().IsOpen() == (state == terminal::PortState::Open);
        });
    }
    // Picks an item of a settings box and waits for the port to follow.
    void Choose(int comboId, int index)
    {
        auto* combo = Item<QComboBox>(comboId);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
        EXPECT_TRUE(Settled());
    }

    PtyPair device;
    // Never moves unless a test moves it: on a loaded machine real quiet
    // seconds would drop the receiver to the lowest level under a test's feet.
    FakeClock clock;
    std::shared_ptr<RecordedMessages> messages = std::make_shared<RecordedMessages>();
    serial::DeviceCalls deviceCalls = serial::KernelDeviceCalls();
    std::unique_ptr<ui::CTerminalDlg> dlg;
};
