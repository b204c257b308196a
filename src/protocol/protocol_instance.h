#pragma once

#include <functional>
#include <string>

namespace ranvex::models::common {
struct WriteDataParams;
}

namespace ranvex::protocol {

// One running channel of one field protocol, with its devices and its collection loop.
class ProtocolInstance {
public:
    virtual ~ProtocolInstance() = default;

    // Runs the instance's whole life on the calling thread; calls onExit once, after
    // its devices have left the device registry, and then returns.
    virtual void Run(std::function<void()> onExit) = 0;
    // Asks the instance to end; returns at once. Safe from any thread, any number of
    // times, also before Run has started.
    virtual void Stop() = 0;
    // Empty when every requested value was accepted, else the refusal lines.
    virtual std::string WriteData(const models::common::WriteDataParams& params) = 0;
};

}  // namespace ranvex::protocol
