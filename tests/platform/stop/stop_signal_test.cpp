/*
 * Checks that firing a StopSignal ends blocking waits early: a bare poll, a wait on the signal
 * itself, a TCP read, a serial read and an SNMP request. Apart from the bare poll, a section
 * starts its wait on a second thread, fires the signal and expects the wait to end with
 * ErrorKind::Closed. The network peers are loopback sockets that stay silent, so an answer cannot
 * end the wait first. A fired signal stays fired, which is why the sections have a StopSignal of
 * their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "peers/modbus/pty_pair.h"
#include "platform/serial/serial_port.h"
#include "platform/snmp/session.h"
#include "platform/stop/stop_signal.h"
#include "platform/net/tcp_conn.h"

namespace ranvex::platform::stop {
namespace {

using namespace std::chrono_literals;

// A loopback socket of `type` bound to a free port that never answers; its port.
struct Silent {
    explicit Silent(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname then reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        // A listening socket lets the kernel complete TCP connects without any accept call. The
        // dial therefore succeeds and only the read hangs.
        if (type == SOCK_STREAM) ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Silent() { ::close(fd); }
    int fd;
    std::uint16_t port = 0;
};

// Runs `wait` (which would wait a minute) on a thread, fires the stop once it is under way and
// answers the error kind and text the wait ended with.
template <class Wait>
std::pair<ErrorKind, std::string> cutWait(StopSignal& stop, Wait wait) {
    std::atomic<bool> done{false};
    // The starting value differs from the Closed that the callers expect, so a wait that stored
    // nothing cannot pass for a stopped one.
    std::pair<ErrorKind, std::string> got{ErrorKind::Io, "not ended"};
    // The thread writes to these locals by reference. The join below keeps them alive until it has
    // finished and makes its writes visible here, so the pair needs no lock.
    std::thread t([&] {
        got = wait();
        done = true;
    });
    std::this_thread::sleep_for(100ms);  // lets the wait begin; the outcome does not depend on it
    stop.Fire();
    // A timed wait that missed the stop would hold the test here until its own limit ran out, and
    // then end with something other than Closed.
    t.join();
    EXPECT_TRUE(done.load());
    return got;
}

TEST(StopSignal, FiresOnceAndCutsEveryKindOfWait) {
    {
        SCOPED_TRACE("a fired signal ends a poll at once, and stays fired");
        StopSignal stop;
        stop.Fire();
        stop.Fire();
        // poll ignores a negative descriptor, so nothing can become ready and only the stop or the
        // time limit can end these calls.
        pollfd none{-1, 0, 0};
        EXPECT_EQ(PollWith(none, &stop, 60000), PollResult::Stopped);
        EXPECT_EQ(PollWith(none, &stop, 60000), PollResult::Stopped);
        EXPECT_EQ(PollWith(none, nullptr, 1), PollResult::TimedOut);
    }
    {
        SCOPED_TRACE("a thread waiting on the signal itself, with and without a limit");
        StopSignal stop;
        EXPECT_FALSE(stop.WaitFor(1ms));
        auto [kind, text] = cutWait(stop, [&] {
            stop.Wait();
            // Wait reports no outcome, so the lambda supplies the pair itself. What this proves is
            // that Wait returned at all.
            return std::pair{ErrorKind::Closed, std::string("stopped")};
        });
        EXPECT_EQ(kind, ErrorKind::Closed);
        EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1)));  // fired: at once
        // The deadline is already one second past, yet the fired signal takes precedence over the
        // timeout.
        EXPECT_TRUE(stop.WaitUntil(StopSignal::Clock::now() - 1s));
        // Fire returns false because cutWait has already fired this signal.
        EXPECT_FALSE(stop.Fire());
    }
    {
        SCOPED_TRACE("a timed wait cut short");
        StopSignal stop;
        auto [kind, text] = cutWait(stop, [&] {
            return stop.WaitFor(60s) ? std::pair{ErrorKind::Closed, std::string("stopped")}
                                     : std::pair{ErrorKind::Timeout, std::string("timed out")};
        });
        EXPECT_EQ(kind, ErrorKind::Closed);
    }
    {
        SCOPED_TRACE("a TCP read waiting for an answer");
        Silent peer(SOCK_STREAM);
        StopSignal stop;
        auto conn = net::Conn::Dial("127.0.0.1:" + std::to_string(peer.port), 1s, &stop);
        ASSERT_TRUE(conn);
        (*conn)->SetDeadline(net::Clock::now() + 60s);
        auto [kind, text] = cutWait(stop, [&] {
            std::uint8_t b[8];
            auto r = (*conn)->Read(b);
            // A read that succeeds is reported as Io, so unexpected data fails the Closed check
            // below.
            return r ? std::pair{ErrorKind::Io, std::string("read")} : std::pair{r.error().kind, r.error().message};
        });
        EXPECT_EQ(kind, ErrorKind::Closed);
        EXPECT_NE(text.find("stopped"), std::string::npos) << text;
        // Once fired, a new connection is not even tried.
        EXPECT_FALSE(net::Conn::Dial("127.0.0.1:" + std::to_string(peer.port), 1s, &stop));
    }
    {
        SCOPED_TRACE("a serial read waiting for the first byte");
        testpeers::PtyPair pty;
        ASSERT_TRUE(pty.Ready());
        auto port = serial::Port::Open(pty.A(), serial::Mode{});
        ASSERT_TRUE(port);
        StopSignal stop;
        (*port)->SetReadTimeout(60s);
        (*port)->WatchStop(&stop);
        auto [kind, text] = cutWait(stop, [&] {
            std::uint8_t b[8];
            auto r = (*port)->Read(b);
            return r ? std::pair{ErrorKind::Io, std::to_string(*r)} : std::pair{r.error().kind, r.error().message};
        });
        EXPECT_EQ(kind, ErrorKind::Closed);
        EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("an SNMP request to an agent that never answers, retries included");
        // The bound UDP socket takes the datagrams without reading them. On a closed port the
        // request could fail early with a refusal instead of waiting.
        Silent agent(SOCK_DGRAM);
        StopSignal stop;
        snmp::Settings s;
        s.host = "127.0.0.1";
        s.port = agent.port;
        s.community = "public";
        // One try and two retries of 20 s each add up to 60 s, so a stop that cut only the current
        // try would still leave the request waiting.
        s.timeout = 20s;
        s.retries = 2;
        s.stop = &stop;
        auto session = snmp::Session::Connect(s);
        ASSERT_TRUE(session);
        auto name = snmp::ParseOid("1.3.6.1.2.1.1.1.0");
        ASSERT_TRUE(name);
        auto [kind, text] = cutWait(stop, [&] {
            auto r = (*session)->Get({*name});
            return r ? std::pair{ErrorKind::Io, std::string("answered")} : std::pair{r.error().kind, r.error().message};
        });
        EXPECT_EQ(kind, ErrorKind::Closed);
        EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace ranvex::platform::stop
