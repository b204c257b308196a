/*
 * Runs TCP streams against raw loopback sockets: failing dials, cancelling, deadlines, end of
 * stream, and closing while other threads are blocked. The stream contract is written once as
 * parameterised tests whose parameter is a dial function, so the I/O-service stream and the
 * blocking one must pass the same checks. The far end is driven with plain send and recv on the
 * descriptor from Accept, so stream code is on one side only. Upper time bounds are generous, so a
 * slow machine does not fail them, while lower bounds prove that a call really waited.
 */
#include "platform/net/stream.h"

#include "platform/net/blocking_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/net/listener.h"

namespace {

using ranvex::ErrorKind;
using namespace ranvex::platform::net;
using namespace std::chrono_literals;

// The span only views the string's memory, so the string has to outlive the call that uses it.
// Literals and the local `big` strings do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A single send must take the whole string, which suits the few bytes sent here. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
// process. A failed ASSERT leaves only this helper, not the calling test.
void sendRaw(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// One recv may return less than asked, hence the loop. At end of stream or on an error the result
// is cut to what arrived, so the caller's comparison fails.
std::string recvRaw(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

TEST(TcpStream, DialFailures) {
    int port;
    {
        // Borrows a port that was free a moment ago. Once the block ends nobody listens on it, so
        // the dial is refused at once instead of timing out.
        Listener l;
        port = l.port;
    }
    auto refused = DialTcp("127.0.0.1:" + std::to_string(port), 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect) << refused.error().message;
    EXPECT_NE(refused.error().message.find("dial tcp 127.0.0.1:"), std::string::npos);

    auto noPort = DialTcp("127.0.0.1", 1s);
    ASSERT_FALSE(noPort);
    EXPECT_EQ(noPort.error().kind, ErrorKind::Connect);

    // The .invalid top-level domain is reserved and has no real hosts, so the lookup cannot
    // succeed by accident.
    auto badName = DialTcp("no-such-host.invalid:80", 2s);
    ASSERT_FALSE(badName);
    EXPECT_EQ(badName.error().kind, ErrorKind::Connect);

    // A listener whose queue is full leaves further connects hanging rather than refusing them,
    // which makes a timeout reachable on loopback.
    Listener full(0);
    full.Fill();
    auto started = Clock::now();
    auto hung = DialTcp(full.Address(), 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::Timeout) << hung.error().message;
    // Ten milliseconds of slack under the 200 ms timeout; a dial that gave up early would still
    // fail here.
    EXPECT_GE(Clock::now() - started, 190ms);
}

TEST(TcpStream, CancelEndsPendingAndLaterDials) {
    Listener full(0);
    full.Fill();
    Dialer dialer;
    // The 60 s timeout is far beyond the 10 s wait below, so only the cancel can end this dial in
    // time.
    auto pending = std::async(std::launch::async, [&] { return dialer.DialTcp(full.Address(), 60s); });
    // Cancel may come before the dial registers; either way the dial ends as cancelled.
    std::this_thread::sleep_for(50ms);
    dialer.Cancel();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed) << r.error().message;

    // This listener has room, so the dial would succeed if Cancel were not lasting: a cancelled
    // dialer stays cancelled.
    Listener open;
    auto later = dialer.DialTcp(open.Address(), 1s);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ErrorKind::Closed);
}

// The stream contract, for the I/O-service stream and for the blocking one.
using DialFn = ranvex::Result<std::unique_ptr<Stream>> (*)(const std::string&, std::chrono::milliseconds);

// Gives DialBlockingTcp, which can also take a stop signal, the exact two-argument shape of
// DialFn, since a function pointer carries no default arguments.
ranvex::Result<std::unique_ptr<Stream>> dialBlocking(const std::string& address, std::chrono::milliseconds timeout) {
    return DialBlockingTcp(address, timeout);
}

class TcpStreams : public ::testing::TestWithParam<DialFn> {
protected:
    // GetParam() is the dial function of the current instance, so test bodies never name the kind
    // of stream they run on.
    ranvex::Result<std::unique_ptr<Stream>> Dial(const std::string& address, std::chrono::milliseconds timeout) {
        return GetParam()(address, timeout);
    }
};

TEST_P(TcpStreams, ExchangeWithDeadlinesLosesNothing) {
    Listener l;
    auto s = Dial(l.Address(), 2s);
    ASSERT_TRUE(s) << s.error().message;
    // Accepting after the dial works because the kernel completes the handshake while the
    // connection waits in the listen queue.
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    auto& stream = **s;
    EXPECT_EQ(stream.RemoteAddress(), l.Address());
    // The local port is picked by the system, so only the start of the address is compared.
    EXPECT_EQ(stream.LocalAddress().rfind("127.0.0.1:", 0), 0u);

    ASSERT_TRUE(stream.WriteAll(bytes("hello"), Clock::now() + 2s));
    EXPECT_EQ(recvRaw(peer, 5), "hello");

    // A read that times out leaves the stream usable and what comes later is read whole.
    std::uint8_t buf[16];
    auto timedOut = stream.ReadSome(buf, Clock::now() + 50ms);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().kind, ErrorKind::Timeout);
    EXPECT_NE(timedOut.error().message.find("i/o timeout"), std::string::npos);

    sendRaw(peer, "0123456789");
    std::uint8_t four[4];
    ASSERT_TRUE(stream.ReadFull(four, Clock::now() + 2s));
    EXPECT_EQ(std::string(four, four + 4), "0123");
    // ReadFull took 4 of the 10 bytes, so 6 are left. TCP keeps no message boundaries, so ReadSome
    // may hand them over in pieces and the loop gathers them.
    auto n = stream.ReadSome(buf, Clock::now() + 2s);
    ASSERT_TRUE(n);
    std::string rest(buf, buf + *n);
    while (rest.size() < 6) {
        auto more = stream.ReadSome(buf, Clock::now() + 2s);
        ASSERT_TRUE(more);
        rest.append(buf, buf + *more);
    }
    EXPECT_EQ(rest, "456789");

    // ReadFull across several segments, then the peer ends the stream half-way through a frame.
    std::thread writer([peer] {
        sendRaw(peer, "ab");
        std::this_thread::sleep_for(20ms);
        sendRaw(peer, "cd");
        std::this_thread::sleep_for(20ms);
        sendRaw(peer, "ef");
        ::shutdown(peer, SHUT_WR);
    });
    // Eight bytes are wanted but only "ab", "cd" and "ef" come, six in all, so the read must fail
    // although data arrived.
    std::uint8_t eight[8];
    auto cut = stream.ReadFull(eight, Clock::now() + 5s);
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a joinable
    // thread ends the process.
    writer.join();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Read);
    EXPECT_EQ(cut.error().message, "unexpected EOF");
    // With no byte of a frame pending, the same end of stream is reported as plain "EOF", so
    // callers can tell a clean end from a cut frame.
    auto eof = stream.ReadSome(buf, Clock::now() + 1s);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().message, "EOF");
    ::close(peer);
}

TEST_P(TcpStreams, CloseFromAnotherThreadWakesReaderAndWriter) {
    Listener l;
    auto s = Dial(l.Address(), 2s);
    ASSERT_TRUE(s);
    int peer = l.Accept();
    auto& stream = **s;
    // The peer never reads, so a large write blocks once the socket buffers are full.
    std::string big(64 << 20, 'x');
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        return stream.ReadSome(buf);
    });
    auto writer = std::async(std::launch::async, [&] { return stream.WriteAll(bytes(big)); });
    // Shows that the reader is really blocked, and gives the writer time to fill the socket
    // buffers before the close.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    stream.Close();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    auto r = reader.get();
    auto w = writer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::Closed);
    EXPECT_TRUE(stream.IsClosed());
    EXPECT_EQ(stream.WriteAll(bytes("x")).error().kind, ErrorKind::Closed);
    stream.Close();  // again: nothing
    // The peer sees the connection end.
    char c;
    // Bytes written before the close may still be queued, so they are drained until recv reports
    // the end or an error such as a reset; either counts.
    for (;;) {
        ssize_t got = ::recv(peer, &c, 1, 0);
        if (got <= 0) break;
    }
    ::close(peer);
}

TEST_P(TcpStreams, WriteDeadlineOnAPeerThatDoesNotRead) {
    Listener l;
    auto s = Dial(l.Address(), 2s);
    ASSERT_TRUE(s);
    int peer = l.Accept();
    // 64 << 20 is 67,108,864 bytes, chosen to exceed what the socket buffers take, so the write is
    // still unfinished when its deadline comes.
    std::string big(64 << 20, 'x');
    auto w = (*s)->WriteAll(bytes(big), Clock::now() + 200ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrorKind::Timeout);
    ::close(peer);
}

// The name depends on the position in Values: index 0 is the I/O-service dial and any other index
// is named "Blocking". A third value would need its own name, as names must be unique.
INSTANTIATE_TEST_SUITE_P(Kinds, TcpStreams, ::testing::Values(DialFn{&DialTcp}, DialFn{&dialBlocking}),
                         [](const auto& info) { return info.index == 0 ? std::string("Service") : std::string("Blocking"); });

TEST(BlockingTcpStream, DialFailuresAndStop) {
    EXPECT_TRUE(IsNumericAddress("127.0.0.1:2404"));
    EXPECT_TRUE(IsNumericAddress("[::1]:2404"));
    EXPECT_FALSE(IsNumericAddress("localhost:2404"));
    EXPECT_FALSE(IsNumericAddress("127.0.0.1"));

    // A host name is rejected as Invalid, not looked up, unlike DialTcp, which tries to resolve it
    // and reports Connect on failure.
    auto name = DialBlockingTcp("localhost:80", 1s);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind, ErrorKind::Invalid);

    int port;
    {
        Listener l;
        port = l.port;
    }
    auto refused = DialBlockingTcp("127.0.0.1:" + std::to_string(port), 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect) << refused.error().message;
    EXPECT_EQ(refused.error().message.rfind("dial tcp 127.0.0.1:", 0), 0u);

    Listener full(0);
    full.Fill();
    auto started = Clock::now();
    auto hung = DialBlockingTcp(full.Address(), 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::Timeout) << hung.error().message;
    EXPECT_GE(Clock::now() - started, 190ms);

    // A fired stop ends a pending connect, and every later one at once.
    ranvex::platform::stop::StopSignal stop;
    // `stop` is declared before this future, so it is destroyed after it. The future's destructor
    // waits for the task, so the dialling thread cannot outlive the signal it points to.
    auto pending = std::async(std::launch::async, [&] { return DialBlockingTcp(full.Address(), 60s, &stop); });
    std::this_thread::sleep_for(50ms);
    stop.Fire();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed) << r.error().message;
    Listener open;
    auto later = DialBlockingTcp(open.Address(), 1s, &stop);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ErrorKind::Closed);
}

}  // namespace
