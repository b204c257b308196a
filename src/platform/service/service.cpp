/*
 * Installs, controls and runs a program as a systemd service. Install writes the text from
 * UnitFileText to UnitPath and then has systemctl reload and enable it; Uninstall goes the
 * opposite way. The control calls go through systemctlOk, which turns a non-zero exit into an
 * error, while Status reads the printed state instead. Run is the part that executes inside the
 * service process: it ties the program's Start and Stop to the arrival of a signal. The instance
 * itself keeps only the program pointer and the config, so installation state lives on disk and in
 * systemd.
 */
#include "platform/service/service.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/service/command.h"
#include "platform/service/signals.h"

namespace ranvex::platform::service {
namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    return s.substr(i);
}

// systemd expands '%' specifiers everywhere and '$' variables in command lines; both are
// escaped by doubling.
std::string escapeSpecifiers(std::string_view s, bool variables = true) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += "%%";
        else if (c == '$' && variables) out += "$$";
        else out += c;
    }
    return out;
}

// Escapes first and quotes second, so that a word stays one argument: a "b" 5% becomes "a \"b\"
// 5%%", with the outer quotes included. Pass variables as false for settings where systemd does
// not expand '$', or a doubled '$' would stay in the value.
std::string quoteWord(std::string_view s, bool variables = true) {
    std::string out = "\"";
    for (char c : escapeSpecifiers(s, variables)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Descriptions are one line of text; line breaks would end the setting.
std::string oneLine(std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    return escapeSpecifiers(out);
}

Result<std::string> runningExecutable() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Fail(ErrorKind::Io, std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
}

Result<CommandResult> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    return RunCommand(args);
}

// Runs systemctl and fails with its output when it ends with a non-zero status.
Result<void> systemctlOk(const std::vector<std::string>& args) {
    auto r = systemctl(args);
    if (!r) return Fail(r.error());
    // A systemctl ended by a signal has status -1 and fails here too. The message reads like
    // "systemctl start x.service failed: exit status 1: " followed by the trimmed output.
    if (r->exit_status != 0) {
        std::string cmd = "systemctl";
        for (const auto& a : args) cmd += " " + a;
        std::string msg = cmd + " failed: exit status " + std::to_string(r->exit_status);
        std::string out = trim(r->output);
        if (!out.empty()) msg += ": " + out;
        return Fail(ErrorKind::Generic, msg);
    }
    return {};
}

}  // namespace

std::string UnitDir() {
    const char* dir = std::getenv("RANVEX_UNIT_DIR");
    // A variable that is set but empty counts as unset.
    if (dir && *dir) return dir;
    return "/etc/systemd/system";
}

bool StartedByServiceManager() {
    const char* id = std::getenv("INVOCATION_ID");
    return id && *id;
}

std::string UnitFileText(const Config& config, const std::string& executable) {
    std::string exec = quoteWord(executable);
    for (const auto& a : config.arguments) exec += " " + quoteWord(a);
    std::string dir = config.working_directory;
    if (dir.empty()) {
        auto slash = executable.rfind('/');
        // "/opt/app/tool" gives "/opt/app". A file directly under the root, such as "/tool", and a
        // name without any slash both give "/".
        dir = slash == std::string::npos || slash == 0 ? "/" : executable.substr(0, slash);
    }
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + oneLine(config.description.empty() ? config.display_name : config.description) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "StartLimitIntervalSec=300\n";
    text += "StartLimitBurst=5\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + exec + "\n";
    // This setting takes the rest of the line as one path, so it is escaped but not quoted.
    // ReadWritePaths below is a list split at spaces and needs the quotes.
    text += "WorkingDirectory=" + escapeSpecifiers(dir, false) + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    text += "KillSignal=SIGTERM\n";
    text += "TimeoutStopSec=" + std::to_string(kStopTimeoutSeconds) + "\n";
    text += "NoNewPrivileges=yes\n";
    text += "PrivateTmp=yes\n";
    text += "ProtectSystem=full\n";
    text += "ProtectHome=read-only\n";
    text += "ReadWritePaths=" + quoteWord(dir, false) + "\n";
    text += "# No PrivateDevices= and no DevicePolicy=: the serial ports stay reachable.\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

Result<Service> Service::New(Interface* program, Config config) {
    if (config.name.empty()) return Fail(ErrorKind::Invalid, "service name is empty");
    // The name becomes both a file name in UnitDir and a systemctl argument. Leaving out '/' keeps
    // the path inside that folder.
    for (char c : config.name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == '@';
        if (!ok) return Fail(ErrorKind::Invalid, "service name " + config.name + " is not a valid unit name");
    }
    return Service(program, std::move(config));
}

std::string Service::UnitPath() const { return UnitDir() + "/" + UnitName(); }

Result<void> Service::Install() const {
    std::string exe = config_.executable;
    if (exe.empty()) {
        auto r = runningExecutable();
        if (!r) return Fail(r.error());
        exe = *r;
    }
    std::string path = UnitPath();
    // O_EXCL makes an existing unit a Conflict instead of overwriting it. The clean-up further
    // down therefore only removes a file that this call created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return Fail(ErrorKind::Conflict, "unit file " + path + " already exists");
        return Fail(ErrorKind::Io, "create " + path + ": " + std::strerror(errno));
    }
    std::string text = UnitFileText(config_, exe);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close and unlink, which may change errno. The partly written unit is
            // removed, so a later Install does not meet it as a Conflict.
            int e = errno;
            close(fd);
            unlink(path.c_str());
            return Fail(ErrorKind::Io, "write " + path + ": " + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        int e = errno;
        unlink(path.c_str());
        return Fail(ErrorKind::Io, "write " + path + ": " + std::strerror(e));
    }
    // A failed install takes its unit away again, so that the service stays not installed.
    auto undo = [&](const Error& failure, bool reloaded) -> Result<void> {
        std::string message = failure.message;
        // A file that is already gone counts as removed. The caller gets the kind of the first
        // failure; trouble during the clean-up is only appended to its message.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            message += "; remove " + path + ": " + std::strerror(errno);
        else if (reloaded)
            if (auto r = systemctlOk({"daemon-reload"}); !r) message += "; " + r.error().message;
        return Fail(failure.kind, message);
    };
    // When the reload itself fails, the manager is not asked to reload again; once it has
    // succeeded, a failing enable needs a second reload to make the manager forget the unit.
    if (auto r = systemctlOk({"daemon-reload"}); !r) return undo(r.error(), false);
    if (auto r = systemctlOk({"enable", UnitName()}); !r) return undo(r.error(), true);
    return {};
}

Result<void> Service::Uninstall() const {
    // Disabling comes first, while the unit file is still there. If it fails, the file stays and
    // Uninstall can be tried again.
    if (auto r = systemctlOk({"disable", UnitName()}); !r) return r;
    std::string path = UnitPath();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fail(ErrorKind::Io, "remove " + path + ": " + std::strerror(errno));
    return systemctlOk({"daemon-reload"});
}

Result<void> Service::Start() const { return systemctlOk({"start", UnitName()}); }
Result<void> Service::Stop() const { return systemctlOk({"stop", UnitName()}); }
Result<void> Service::Restart() const { return systemctlOk({"restart", UnitName()}); }

Result<State> Service::Status() const {
    // is-active prints the state and ends non-zero for anything but "active".
    auto r = systemctl({"is-active", UnitName()});
    if (!r) return Fail(r.error());
    std::string state = trim(r->output);
    // The output also holds standard error, so only its first line is taken as the state. Other
    // states, such as "activating", come out as Unknown.
    if (auto nl = state.find('\n'); nl != std::string::npos) state.resize(nl);
    if (state == "active") return State::Running;
    if (state == "inactive" || state == "failed") return State::Stopped;
    return State::Unknown;
}

Result<void> Service::Run() const {
    // Subscribed before the program starts, so a signal that arrives during Start is queued and
    // ends the wait below at once. One slot is enough, as the first signal already ends the run.
    auto signals = NotifySignals(1);
    if (program_) {
        // When Start fails, Run returns its error without calling Stop.
        if (auto r = program_->Start(); !r) return r;
    }
    signals->Wait();
    if (program_) return program_->Stop();
    return {};
}

bool Exists(const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as present.
    return lstat((UnitDir() + "/" + name + ".service").c_str(), &st) == 0;
}

}  // namespace ranvex::platform::service
