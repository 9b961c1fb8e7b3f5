// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The received text and the byte counters, shared by the receiver thread and
// the window.
//
// The receiver thread hands over every burst it reads (ShowReceived), which
// runs the display pass for each 20 bytes of it in order: the pass counts the
// bytes and, unless the display is stopped, appends their rendering to the
// received text, emptying it first when auto-clear is on and it has grown past
// 1800 bytes. The passes of one burst run under one lock and reach the store
// in one append, which shows the same text as appending pass by pass. The text lives
// in a ReceiveStore, which keeps its memory flat however long a capture runs.
// The window takes what changed since its last look (TakeUpdate) and brings its
// panes up to date on its own thread, as often as it can paint. The model's
// mutex guards the counters and what the window was handed; it is held only
// for short work on the store, never across a widget call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "datapath/escape_codec.h"
#include "datapath/receive_store.h"

namespace datapath {

// "RX: %6d\tTX: %6d", with 64-bit counts.
std::string FormatCounters(std::int64_t rx, std::int64_t tx);
// The status text right after the counters were reset.
inline constexpr const char* kCountersClearedText = "RX:  0\t\tTX:  0";

class ReceiveModel {
public:
    static constexpr std::size_t kAutoClearThreshold = 1800;
    // Bytes per display pass: the unit of rendering and of the auto-clear test.
    static constexpr std::size_t kPassSize = 20;

    struct DisplayOptions {
        bool show = true;        // display running
        bool autoClear = false;  // empty the text when it grows past the threshold
        bool hex = false;        // hexadecimal pairs instead of escaped text
    };

    // What the window must do to show the current state.
    struct Update {
        std::optional<std::string> status;  // new status line, if it changed
        bool replaced = false;              // the text was emptied: `appended` starts it anew
        TextSlice appended;                 // what to show after what the window was handed
        // Why the text could not move out of memory, said once (empty: no news).
        std::string spillProblem;
    };

    ReceiveModel() = default;
    explicit ReceiveModel(ReceiveStore::Options storeOptions);

    // Receiver thread: the display pass for each kPassSize bytes of a burst
    // of received bytes, in order; the rendering carries the burst's arrival
    // time into the store. It may wait for the disk (see
    // ReceiveStore::WaitForSpillToCatchUp) until `stop` is requested: pass the
    // receiver's StopToken().
    void ShowReceived(const std::uint8_t* bytes, std::size_t count, std::optional<ArrivalTime> arrival = std::nullopt,
                      std::stop_token stop = {});

    // Window thread: what changed since the window last looked, marked handed over.
    Update TakeUpdate();
    // The whole text, all of it marked handed over (a push).
    TextSlice TakeAll();
    // A pull: `text` replaces the part of the text the window was handed;
    // bytes received since stay after it.
    void ReplaceHanded(const TextSlice& text);
    void Clear();
    void SetOptions(const DisplayOptions& options);
    // A send of `count` bytes; returns the status line to show.
    std::string AddSent(std::int64_t count);
    // Resets both counters; the next update carries no stale status line.
    void ResetCounters();
    TextSlice Snapshot() const { return m_store.Snapshot(); }
    // The store the text lives in, for its figures (memory, spilled bytes).
    const ReceiveStore& Store() const { return m_store; }
    std::int64_t RxCount() const;
    std::int64_t TxCount() const;

private:
    void ShowPass(const std::uint8_t* bytes, std::size_t count);

    mutable std::mutex m_mutex;
    ReceiveStore m_store;     // the received text, bytes in code page 936
    std::string m_rendering;  // one burst, rendered, not yet in the store
    std::size_t m_handed = 0;  // bytes of the text the window was handed
    bool m_replaced = false;  // the text was emptied since the window last looked
    std::int64_t m_rx = 0;
    std::int64_t m_tx = 0;
    bool m_statusStale = false;  // the status line shown lags the counters
    DisplayOptions m_options;
};

}  // namespace datapath
