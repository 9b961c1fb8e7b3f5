// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Something done at most once per interval on the injected clock: asked for
// sooner, it is held back and done once, when the interval is over, however
// often it was asked for meanwhile. What is done reads the latest state
// then, so a burst of changes comes out as its last one.
#pragma once

#include <QBasicTimer>
#include <QObject>

#include <chrono>
#include <functional>

#include "datapath/clock.h"
#include "terminal/refresh_pacer.h"

namespace ui {

class PacedCall : public QObject {
public:
    // `call` is made on this object's thread; it tells Done() itself, as any
    // other way of doing the same thing does.
    PacedCall(const datapath::Clock& clock, std::chrono::milliseconds interval, std::function<void()> call);

    // Makes the call now when the interval since it was last done is over,
    // else once it is.
    void Ask();
    // It was done: the interval starts now, and nothing held back is due.
    void Done();
    // Nothing held back is due any more; the interval goes on.
    void Cancel() { m_held.stop(); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    const datapath::Clock& m_clock;
    terminal::RefreshPacer m_pacer;
    std::function<void()> m_call;
    QBasicTimer m_held;
};

}  // namespace ui
