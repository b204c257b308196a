#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::service {

// What the service manager is told about the service.
struct Config {
    std::string name;          // unit "<name>.service"
    std::string display_name;
    std::string description;
    std::string executable;    // empty: the running executable
    std::vector<std::string> arguments;
    std::string working_directory;  // where the service runs and writes; empty: the executable's folder
};

// How long the service manager waits for the service to end after the stop signal; above
// the program's own shutdown wait.
inline constexpr int kStopTimeoutSeconds = 30;

enum class State { Unknown, Running, Stopped };

// The program a service runs: Start must return at once, Stop when asked to stop.
class Interface {
public:
    virtual ~Interface() = default;
    virtual Result<void> Start() = 0;
    virtual Result<void> Stop() = 0;
};

// Folder of installed unit files: $RANVEX_UNIT_DIR, else /etc/systemd/system.
std::string UnitDir();

// True when the service manager started this process (systemd sets INVOCATION_ID).
bool StartedByServiceManager();

// The unit file for the config, with ExecStart naming `executable`: restarted after a
// failure (at most 5 starts in 5 minutes), started once the network is up, running in
// the working directory with the system read-only, the home folders read-only and a
// private /tmp, the working directory writable, devices (serial ports) reachable.
std::string UnitFileText(const Config& config, const std::string& executable);

// A systemd service: the unit lives in UnitDir(), control goes through systemctl.
class Service {
public:
    static Result<Service> New(Interface* program, Config config);

    // Writes the unit (automatic start), reloads the manager and enables it. When a step
    // fails, the unit file is removed again (and the manager reloaded once more when it had
    // read it).
    Result<void> Install() const;
    // Disables the unit, deletes it and reloads the manager.
    Result<void> Uninstall() const;
    Result<void> Start() const;
    // Returns once the service has stopped.
    Result<void> Stop() const;
    Result<void> Restart() const;
    Result<State> Status() const;

    // Calls the program's Start, waits for an interrupt or terminate signal, calls
    // Stop and returns; the same under the service manager and in the foreground.
    Result<void> Run() const;

    const Config& config() const { return config_; }
    std::string UnitName() const { return config_.name + ".service"; }
    std::string UnitPath() const;

private:
    Service(Interface* program, Config config) : program_(program), config_(std::move(config)) {}

    Interface* program_;
    Config config_;
};

// True when the unit folder (UnitDir) holds a unit file, or a link, for the service named
// `name`: the file that Install writes and Uninstall removes.
bool Exists(const std::string& name);

}  // namespace ranvex::platform::service
