// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The receive model driven by any sequence of what the receiver and the window
// do to it. The window's pane, rebuilt from nothing but the hand-outs (updates,
// the whole text on a push, the text it pulled itself), must always equal the
// model's text once every update is taken; counters and auto-clear keep their
// rules on the way.
//
// Kept apart from the other targets: it speaks the model's update interface.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "datapath/receive_model.h"
#include "fuzz_check.h"

namespace {

using datapath::ReceiveModel;

// Reads the fuzzer's input as a stream of small numbers and byte runs.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool AtEnd() const { return m_pos >= m_size; }
    std::uint8_t Next() { return AtEnd() ? 0 : m_data[m_pos++]; }
    std::string Run(std::size_t length)
    {
        length = std::min(length, m_size - std::min(m_pos, m_size));
        std::string run(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        return run;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The window's side: what it shows, built from hand-outs only.
struct Window {
    datapath::ReceiveStore pane;
    void Apply(const ReceiveModel::Update& update)
    {
        if (update.replaced)
            pane.Clear();
        pane.Replace(pane.Size(), 0, update.appended);
    }
    void CatchUp(ReceiveModel& model) { Apply(model.TakeUpdate()); }
    std::string Shown() const { return pane.Flatten(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in(data, size);
    ReceiveModel model;
    ReceiveModel::DisplayOptions options;
    Window window;
    std::int64_t rx = 0;
    std::int64_t tx = 0;
    while (!in.AtEnd()) {
        switch (in.Next() % 9) {
        case 0: {  // the receiver's display pass for one batch
            const std::string batch = in.Run(in.Next() % 64);
            model.ShowReceived(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size());
            rx += static_cast<std::int64_t>(batch.size());
            if (options.show && options.autoClear)
                FUZZ_CHECK(model.Snapshot().Size() <= ReceiveModel::kAutoClearThreshold + 4 * batch.size());
            break;
        }
        case 1: {  // a frame's worth of the update, with the status line
            const ReceiveModel::Update update = model.TakeUpdate();
            if (update.status)
                FUZZ_CHECK(*update.status == datapath::FormatCounters(rx, tx));
            window.Apply(update);
            break;
        }
        case 2: model.Clear(); break;
        case 3: {
            const std::uint8_t bits = in.Next();
            options = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
            model.SetOptions(options);
            break;
        }
        case 4: {  // a pull of a pane the user edited
            const std::string typed = in.Run(in.Next() % 32);
            window.pane.Replace(in.Next() % (window.pane.Size() + 1), in.Next() % 4, typed);
            model.ReplaceHanded(window.pane.Snapshot());
            break;
        }
        case 5:  // a push
            window.pane.Clear();
            window.pane.Replace(0, 0, model.TakeAll());
            break;
        case 6: {
            const std::int64_t sent = in.Next();
            tx += sent;
            FUZZ_CHECK(model.AddSent(sent) == datapath::FormatCounters(rx, tx));
            break;
        }
        case 7:
            model.ResetCounters();
            rx = tx = 0;
            break;
        case 8:
            window.CatchUp(model);
            FUZZ_CHECK(window.Shown() == model.Snapshot().Read(0, SIZE_MAX));
            break;
        }
        FUZZ_CHECK(model.RxCount() == rx && model.TxCount() == tx);
    }
    window.CatchUp(model);
    FUZZ_CHECK(window.Shown() == model.Snapshot().Read(0, SIZE_MAX));
    return 0;
}
