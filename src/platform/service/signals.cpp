#include "platform/service/signals.h"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ranvex::platform::service {

int SignalSubscription::Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    int s = queue_.front();
    queue_.pop_front();
    return s;
}

std::optional<int> SignalSubscription::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    int s = queue_.front();
    queue_.pop_front();
    return s;
}

void SignalSubscription::Deliver(int signo) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= capacity_) return;
        queue_.push_back(signo);
    }
    cv_.notify_one();
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void onSignal(int signo) {
    int saved = errno;
    // A hang-up (the controlling terminal went away) ends the run like a terminate request.
    unsigned char b = static_cast<unsigned char>(signo == SIGHUP ? SIGTERM : signo);
    ssize_t ignored = write(g_signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

// Written to the pipe by the hub's end; no signal has that number.
constexpr unsigned char kEndOfHub = 0;

// The handler only writes to a pipe; one thread, joined at the hub's end, fans the signals out.
// The pipe stays open to the end of the process, for the handler.
class Hub {
public:
    Hub() {
        if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        thread_ = std::thread([this] { loop(); });
    }
    ~Hub() {
        if (!thread_.joinable()) return;
        unsigned char b = kEndOfHub;
        while (write(g_signal_pipe[1], &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    void Add(const std::shared_ptr<SignalSubscription>& s) {
        std::lock_guard lock(mu_);
        subs_.push_back(s);
    }

private:
    void loop() {
        for (;;) {
            unsigned char b;
            ssize_t n = read(g_signal_pipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == kEndOfHub) return;
            std::vector<std::shared_ptr<SignalSubscription>> live;
            {
                std::lock_guard lock(mu_);
                std::erase_if(subs_, [](const auto& w) { return w.expired(); });
                for (auto& w : subs_)
                    if (auto s = w.lock()) live.push_back(std::move(s));
            }
            for (auto& s : live) s->Deliver(b);
        }
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<SignalSubscription>> subs_;  // guarded by mu_
    std::thread thread_;
};

Hub& hub() {
    static Hub h;
    return h;
}

}  // namespace

std::shared_ptr<SignalSubscription> NotifySignals(size_t capacity) {
    auto s = std::make_shared<SignalSubscription>(capacity == 0 ? 1 : capacity);
    hub().Add(s);
    return s;
}

const char* SignalName(int signo) {
    switch (signo) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        default: return "signal";
    }
}

}  // namespace ranvex::platform::service
