/*
 * Opens a serial port on demand and gives it up after an idle spell. beginExchangeLocked stamps
 * the start and rearms the timer. Its callback takes mu, so it waits while an exchange holds it.
 */
#include "platform/serial/serial_line.h"

namespace ranvex::platform::serial {

Mode Line::LineMode() const { return ModeOf(BaudRate, DataBits, Parity, StopBits); }

Result<void> Line::openLocked() {
    if (port) return {};
    auto opened = Port::Open(Address, LineMode());
    if (!opened) return Fail(opened.error());
    port = std::move(*opened);
    port->SetReadTimeout(Timeout);
    port->WatchStop(Stop);
    return {};
}

Result<void> Line::closeLocked() {
    if (!port) return {};
    auto r = port->Close();
    port.reset();
    return r;
}

Result<void> Line::beginExchangeLocked(IdleNotice notice) {
    if (auto opened = openLocked(); !opened) return opened;
    lastActivity_ = std::chrono::steady_clock::now();
    if (IdleTimeout.count() > 0)
        closeTimer_.Arm(IdleTimeout, [this, notice = std::move(notice)] { closeIdle(notice); });
    return {};
}

void Line::closeIdle(const IdleNotice& notice) {
    std::lock_guard lock(mu);
    if (IdleTimeout.count() <= 0 || !port) return;
    const auto idle = std::chrono::steady_clock::now() - lastActivity_;
    // An exchange that began while this callback waited for mu has moved lastActivity_ on, so the
    // port stays open for it.
    if (idle < IdleTimeout) return;
    if (notice) notice(stop::IdleCloseNotice(idle));
    (void)closeLocked();
}

}  // namespace ranvex::platform::serial
