// The received text and the byte counters, shared by the receiver thread and
// the window.
//
// The receiver thread runs the display pass for every batch it reads
// (ShowBatch): it counts the bytes, formats the status line and, unless the
// display is stopped, appends the rendering to the received text, emptying it
// first when auto-clear is on and it has grown past 1800 bytes. The text lives
// in a ReceiveStore, which keeps its memory flat however long a capture runs.
// The window takes what changed since its last look (TakeUpdate) and brings its
// panes up to date on its own thread, as often as it can paint. The model's
// mutex guards the counters and what the window was handed; it is held only
// for short work on the store, never across a widget call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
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
        // The lowest position of the text changed since the last update (the
        // old size after an append, 0 after a clear or a pull); npos if none.
        std::size_t changedFrom = std::string::npos;
        // Why the text could not move out of memory, said once (empty: no news).
        std::string spillProblem;
    };

    ReceiveModel() = default;
    explicit ReceiveModel(ReceiveStore::Options storeOptions);

    // The received text itself, for a view that reads it in place.
    ReceiveStore& Store() { return m_store; }

    // Receiver thread: the display pass for one batch of received bytes. It
    // may wait for the disk (see ReceiveStore::WaitForSpillToCatchUp) until
    // `stop` is requested: pass the receiver's StopToken().
    void ShowBatch(const std::uint8_t* bytes, std::size_t count, std::stop_token stop = {});

    // Window thread. Takes at most `maxBytes` of text, so that a window that
    // fell behind a flood can catch up a piece per frame.
    Update TakeUpdate(std::size_t maxBytes = std::string::npos);
    // Takes a full copy of the text and marks it all shown (for a push).
    std::string TakeTextForDisplay();
    // A pull: what the user left in the pane replaces the part of the text the
    // window was handed; bytes received since stay after it.
    void SetTextFromPane(std::string_view text);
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
    void NoteChange(std::size_t from);

    mutable std::mutex m_mutex;
    ReceiveStore m_store;     // the received text, bytes in code page 936
    std::string m_rendering;  // one batch, rendered
    std::size_t m_shown = 0;  // bytes of the text the window was handed
    bool m_replaced = false;  // the text was emptied since the window last looked
    std::size_t m_changedFrom = std::string::npos;
    std::int64_t m_rx = 0;
    std::int64_t m_tx = 0;
    bool m_statusStale = false;  // the status line shown lags the counters
    DisplayOptions m_options;
};

}  // namespace datapath
