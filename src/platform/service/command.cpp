/*
 * Runs a program in a forked child and collects its output and exit status. The parent reads the
 * output to its end, then the exec report, and reaps the child last.
 */
#include "platform/service/command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ranvex::platform::service {

Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) return Fail(ErrorKind::Invalid, "empty command");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // Built before the fork, since the child must not allocate. The pointers refer to argv's own
    // strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Fail(ErrorKind::Io, std::string("pipe: ") + std::strerror(errno));
    // The child reports a failed exec through this pipe; it closes on a successful exec.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return Fail(ErrorKind::Io, std::string("pipe: ") + std::strerror(e));
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        close(status_pipe[0]);
        close(status_pipe[1]);
        return Fail(ErrorKind::Io, std::string("fork: ") + std::strerror(e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int devnull = open("/dev/null", O_RDONLY);
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 0 to 2 survive the
        // exec while the pipe originals close.
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        int e = errno;
        ssize_t ignored = write(status_pipe[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its own write ends, or the reads below would never see the end of
    // either pipe.
    close(out[1]);
    close(status_pipe[1]);

    CommandResult result;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(out[0]);

    int exec_errno = 0;
    ssize_t got;
    do {
        got = read(status_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close(status_pipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Fail(ErrorKind::Io, std::string("waitpid: ") + std::strerror(errno));
    }
    // A full int means exec failed and carries its errno; a successful exec closes the pipe and
    // gives 0 bytes. Checked after waitpid, so the child is reaped either way.
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        return Fail(ErrorKind::NotFound, "exec " + argv[0] + ": " + std::strerror(exec_errno));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace ranvex::platform::service
