#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/iecp5/asdu/asdu.h"
#include "internal/iecp5/clog/clog.h"
#include "internal/iecp5/cs104/config.h"
#include "internal/iecp5/cs104/link.h"
#include "internal/iecp5/cs104/stream.h"

namespace ranvex::internal::iecp5::cs104 {

class Client;

// Receives every data unit of the link, on the connection's receive thread.
class ClientHandlerInterface {
public:
    virtual ~ClientHandlerInterface() = default;
    virtual Result<void> ASDUHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> DelayAcquisitionHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> InterrogationHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> ReadHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> ResetProcessHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
    virtual Result<void> TestCommandHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
};

// The controlling station of one link: connects (and connects again), runs the
// link procedures and hands received data units to the handler set.
//
// Threads: the connect loop, which also runs each connection's timers and
// queued sends and calls the hooks, and per connection a receive thread, which
// takes each frame through the link and its data unit to the handler set and
// calls the on-active hook. Frames go to the stream from whichever of the two
// made them, one writer at a time, in the link's order. Every public operation
// may be called from any thread; Send never waits.
class Client : public asdu::Connect, public clog::Clog {
public:
    using Hook = std::function<void(Client&)>;

    Client(ClientHandlerInterface& handler, ClientOption option, std::unique_ptr<Dialer> dialer = nullptr);
    ~Client() override;  // closes and waits for the threads

    Client& SetOnConnectHandler(Hook h);
    Client& SetConnectionLostHandler(Hook h);
    Client& SetConnectionFailedHandler(Hook h);
    // Called on the receive thread when STARTDT is confirmed (data transfer
    // becomes active) on a connection, before the frames after it are handled.
    Client& SetOnActiveHandler(Hook h);

    Result<void> Start();
    // Ends the link: a pending connection attempt and the pause between attempts
    // are cut short. Returns at once.
    Result<void> Close();
    // Waits until the connect loop has ended (after Close). Not from a hook.
    void Wait();
    bool IsConnected() const;
    bool IsActive() const { return isActive_.load(); }

    const asdu::Params& Params() const override { return option_.params(); }
    // Queues one ASDU. Fails with ErrorKind::Closed while not connected, Inactive before
    // the data transfer was started, Busy when the send queue is full.
    Result<void> Send(asdu::ASDU& a) override;
    std::string UnderlyingConn() const override;

    void SendStartDt();
    void SendStopDt();

    Result<void> InterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qoi);
    Result<void> CounterInterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qcc);
    Result<void> ReadCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::InfoObjAddr ioa);
    Result<void> ClockSynchronizationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::Time t);
    Result<void> ResetProcessCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qrp);
    Result<void> DelayAcquireCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint16_t msec);
    Result<void> TestCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca);

    const ClientOption& option() const { return option_; }

private:
    struct connection;

    void running();
    void run(std::unique_ptr<Stream> stream);
    void recvLoop(std::shared_ptr<connection> c);
    void clientHandler(asdu::ASDU& a);
    // Queues the link's frames, waiting for room or the end of the connection,
    // and with write set takes them to the stream (else the connect loop does).
    // Called with mu_ held; the received units stay in out.
    void deliver(connection& c, LinkOutput& out, std::unique_lock<std::mutex>& lock, bool write);
    // Writes queued frames unless another thread is writing; mu_ is released
    // around each write.
    void flush(connection& c, std::unique_lock<std::mutex>& lock);
    void cancelLocked(connection& c);
    bool sleepFor(Duration d);  // false when closed meanwhile

    ClientHandlerInterface& handler_;
    const ClientOption option_;
    std::unique_ptr<Dialer> dialer_;
    // Queue capacities, in size_t so that large k and w keep them apart from 0.
    const std::size_t sendASDUCap_, sendRawCap_;

    mutable std::mutex mu_;  // guards everything below but the atomics
    std::condition_variable cv_;
    std::uint32_t status_ = 0;  // 0 initial, 1 disconnected, 2 connected
    bool closed_ = false;       // the close cancellation
    std::deque<Bytes> sendASDU_;
    std::shared_ptr<connection> conn_;
    Hook onConnect_, onConnectionLost_, onConnectionFailed_, onActive_;
    std::thread loop_;

    std::atomic<bool> isActive_{false};
};

}  // namespace ranvex::internal::iecp5::cs104
