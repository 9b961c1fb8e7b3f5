// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The terminal without its window, logging what arrives on COM1 to a new
// file in raw form: the process that a test kills outright, or holds to a
// file-size limit, while a stream comes in.
//
//   receive_log_child DEVICE LOG [FILE-SIZE-LIMIT]
//
// COM1 is DEVICE and no other port leads anywhere. It says on standard
// output "logging" once the port is open and the log started; "ended WHY
// ERRNO WRITTEN" if the log ends by itself (WHY as ReceiveLog::End::Why
// counts); and, for each line on its standard input, "rx COUNT TEXT-BYTES"
// (the bytes received, and the bytes of the received text). It exits once its
// standard input closes.
#include "terminal/terminal_core.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// The owner's thread: work posted from any thread, and work due after a delay.
class OwnerLoop {
public:
    void Post(std::function<void()> work)
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(work));
        m_changed.notify_one();
    }
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> work)
    {
        std::lock_guard lock(m_mutex);
        m_timers.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    // Runs work until Quit().
    void Run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            const auto due =
                m_timers.empty() ? std::chrono::steady_clock::now() + std::chrono::seconds(1) : m_timers.begin()->first;
            m_changed.wait_until(lock, due, [&] { return m_quit || !m_posted.empty(); });
            std::deque<std::function<void()>> work;
            work.swap(m_posted);
            while (!m_timers.empty() && m_timers.begin()->first <= std::chrono::steady_clock::now()) {
                work.push_back(std::move(m_timers.begin()->second));
                m_timers.erase(m_timers.begin());
            }
            lock.unlock();
            for (auto& item : work)
                item();
            lock.lock();
        }
    }
    void Quit()
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_changed.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_timers;
    bool m_quit = false;
};

// A window that shows nothing; it says when the port is open and when the log ended.
class NoWindow : public terminal::Listener {
public:
    std::function<void()> opened;

    terminal::ControlValues ReadControls() override { return {false, false, false, QStringLiteral("1000"), true}; }
    void ShowControls(const terminal::ControlValues&) override {}
    void ShowPullFailure(terminal::Field, const QString&) override {}
    void ShowPortState(terminal::PortState state, const std::string&) override
    {
        if (state == terminal::PortState::Open && opened)
            std::exchange(opened, nullptr)();
    }
    void ShowPortTargets(const std::vector<serial::PortTarget>&) override {}
    void ShowStatus(const std::string&) override {}
    void ShowDisplayRunning(bool) override {}
    void ReceivePaneChanged(std::size_t) override {}
    void ReceivePaneReset() override {}
    void SendPaneReset(bool) override {}
    void RunAutoSend(std::optional<int>) override {}
    void WatchSend() override {}
    void WatchLoad() override {}
    void ShowSendRefused() override {}
    void ShowSendProblem(const datapath::SendWriter::Problem&) override {}
    void ShowLoadFailure(const std::string&, const datapath::SendFileLoader::Result&) override {}
    void ShowSpillProblem(const std::string&) override {}
    void ShowLine(const terminal::LineState&) override {}
    void ShowLineProblem(const std::string&) override {}
    void ShowLogEnded(const std::string&, const datapath::ReceiveLog::End& end) override
    {
        std::printf("ended %d %d %llu\n", static_cast<int>(end.why), end.error,
                    static_cast<unsigned long long>(end.written));
        std::fflush(stdout);
    }
    void ShowMatch(std::size_t, std::size_t) override {}
    void FollowEnd() override {}
    void ShowFindOutcome(const terminal::FindOutcome&) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEVICE LOG [FILE-SIZE-LIMIT]\n", argv[0]);
        return 2;
    }
    if (argc > 3) {
        // Past the limit a write fails with EFBIG instead of killing the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
        const rlimit fileSize{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            return 2;
    }
    const std::string device = argv[1];
    const std::string log = argv[2];
    OwnerLoop loop;
    NoWindow window;
    terminal::TerminalCore::Collaborators collaborators;
    collaborators.post = [&loop](std::function<void()> work) { loop.Post(std::move(work)); };
    collaborators.postAfter = [&loop](std::chrono::milliseconds delay, std::function<void()> work) {
        loop.PostAfter(delay, std::move(work));
    };
    collaborators.ports =
        serial::PortMap("/nonexistent/tarvik-log-child",
                        [device](const std::string& variable) -> std::optional<std::string> {
                            return variable == "TARVIK_COM1" ? device : "/nonexistent/tarvik-log-child-com";
                        },
                        {});
    terminal::TerminalCore core(window, std::move(collaborators));
    window.opened = [&] {
        loop.Post([&] {
            core.StartLog(log, datapath::ReceiveLog::Form::Raw, datapath::ReceiveLog::Opening::New);
            std::printf("logging\n");
            std::fflush(stdout);
        });
    };
    const auto reportReceived = [&core] {
        std::printf("rx %lld %zu\n", static_cast<long long>(core.Model().RxCount()), core.Received().Size());
        std::fflush(stdout);
    };
    core.Start();
    std::thread input([&loop, &reportReceived] {
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == '\n')
                    loop.Post(reportReceived);
        loop.Quit();
    });
    loop.Run();
    input.join();
    return 0;
}
