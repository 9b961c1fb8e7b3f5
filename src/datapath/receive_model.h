// The received text and the byte counters, shared by the receiver thread and
// the window.
//
// The receiver thread runs the display pass for every batch it reads
// (ShowBatch): it counts the bytes, formats the status line and, unless the
// display is stopped, appends the rendering to the received text, emptying it
// first when auto-clear is on and it has grown past 1800 bytes. The window
// takes what changed since its last look (TakeUpdate) and brings its panes up
// to date on its own thread, as often as it can paint. Everything is guarded by
// one mutex that is held only for copying, never across a widget call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "datapath/chunked_text.h"
#include "datapath/escape_codec.h"

namespace datapath {

// "RX: %6d\tTX: %6d", with 64-bit counts.
std::string FormatCounters(std::int64_t rx, std::int64_t tx);
// The status text right after the counters were reset.
inline constexpr const char* kCountersClearedText = "RX:  0\t\tTX:  0";

class ReceiveModel {
public:
    static constexpr std::size_t kAutoClearThreshold = 1800;

    struct DisplayOptions {
        bool show = true;        // display running
        bool autoClear = false;  // empty the text when it grows past the threshold
        bool hex = false;        // hexadecimal pairs instead of escaped text
    };

    // What the window must do to show the current state.
    struct Update {
        std::optional<std::string> status;  // new status line, if it changed
        bool replace = false;               // the text was emptied: `text` starts it anew
        std::string text;                   // what to show after what the window shows
        bool more = false;                  // text is left for the next update
    };

    // Receiver thread: the display pass for one batch of received bytes.
    void ShowBatch(const std::uint8_t* bytes, std::size_t count);

    // Window thread. Takes at most `maxBytes` of text, so that a window that
    // fell behind a flood can catch up a piece per frame.
    Update TakeUpdate(std::size_t maxBytes = std::string::npos);
    // Takes a full copy of the text and marks it all shown (for a push).
    std::string TakeTextForDisplay();
    // Replaces the text with what the user left in the pane (a pull).
    void SetTextFromPane(std::string text);
    void Clear();
    void SetOptions(const DisplayOptions& options);
    // A send of `count` bytes; returns the status line to show.
    std::string AddSent(std::int64_t count);
    // Resets both counters; the next update carries no stale status line.
    void ResetCounters();
    std::string Text() const;
    std::size_t TextSize() const;
    std::int64_t RxCount() const;
    std::int64_t TxCount() const;

private:
    mutable std::mutex m_mutex;
    ChunkedText m_text;       // the received text, bytes in code page 936
    std::size_t m_shown = 0;  // bytes of m_text the window already shows
    bool m_replaced = false;  // m_text was emptied since the window last looked
    std::int64_t m_rx = 0;
    std::int64_t m_tx = 0;
    std::optional<std::string> m_status;  // status line not yet shown
    DisplayOptions m_options;
};

}  // namespace datapath
