// A benchmark slave in a process of its own, started from its executable; its output goes
// to a file that is read for "READY <port>". When the benchmark runs on part of the machine's
// cores (taskset), the slave runs on the others, so both measured sides share the same cores
// and neither shares them with the slave.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

struct Slave {
    pid_t pid = -1;
    int port = 0;

    explicit Slave(const char* executable, const char* arg) {
        if (executable == nullptr || *executable == '\0') return;
        char path[] = "/tmp/modbus_loop_slave_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return;
        pid = fork();
        if (pid == 0) {
            moveOffOwnCores();
            dup2(fd, 1);
            execl(executable, executable, arg, static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[64];
            const ssize_t n = pread(fd, buf, sizeof buf, 0);
            text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (text.rfind("READY ", 0) == 0 && text.find('\n') != std::string::npos) {
                port = std::stoi(text.substr(6));
                break;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(10000);
        }
        close(fd);
        unlink(path);  // the slave keeps writing to the unlinked file
    }

    static void moveOffOwnCores() {
        cpu_set_t own, others;
        CPU_ZERO(&others);
        if (sched_getaffinity(0, sizeof own, &own) != 0) return;
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (int c = 0; c < online && c < CPU_SETSIZE; ++c)
            if (!CPU_ISSET(c, &own)) CPU_SET(c, &others);
        if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
    }

    ~Slave() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

