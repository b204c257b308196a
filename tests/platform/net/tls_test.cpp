/*
 * Tests TLS dialling against a real echo server run as a child process, with certificates made on
 * the spot by the openssl command line. One set of keys and certificates serves the whole suite,
 * while each test starts its own server and reads the port from the child's output. The cases
 * cover which certificates and names are accepted, client certificates, and settings that must be
 * rejected as Invalid rather than as a failed connection.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net/stream.h"

// POSIX leaves this declaration to the program; it hands the current environment to the spawned
// server.
extern char** environ;

namespace {

using ranvex::ErrorKind;
using namespace ranvex::platform::net;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test CA with a server certificate for localhost / 127.0.0.1, a client certificate, and
// a second CA that signed nothing here.
class Pki {
public:
    Pki() {
        char tmpl[] = "/tmp/ranvex-tls-XXXXXX";
        // mkdtemp replaces the X's in place, so the template is a writable array; dir_ copies the
        // path before the array goes away.
        dir_ = ::mkdtemp(tmpl);
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -keyout ca.key -out ca.pem -subj /CN=TestCA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -keyout other.key -out other.pem -subj /CN=OtherCA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        leaf("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
        leaf("client", "client", "extendedKeyUsage=clientAuth");
    }
    ~Pki() {
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Turns false for good once an openssl command fails. Tests assert it first, so that missing
    // certificates are not mistaken for TLS errors.
    bool Ok() const { return ok_; }

private:
    void run(const std::string& cmd) {
        // Each std::system call starts a new shell, so the directory change has to be part of
        // every command; the relative file names depend on it.
        std::string full = "cd " + dir_ + " && " + cmd + " >/dev/null 2>&1";
        if (std::system(full.c_str()) != 0) ok_ = false;
    }
    // Makes a key with a signing request, then has the test CA sign it. The .ext file must be
    // written first because the second command reads it; it also stays in the directory.
    void leaf(const std::string& name, const std::string& cn, const std::string& ext) {
        std::ofstream(Path(name + ".ext")) << ext << "\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
            ".csr -subj /CN=" + cn);
        run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
            ".pem -extfile " + name + ".ext");
    }
    std::string dir_;
    bool ok_ = true;
};

// tests/peers/tls/tls_echo.py on a free loopback port.
class EchoServer {
public:
    explicit EchoServer(const Pki& pki, bool requireClientCert) {
        std::string script = std::string(RANVEX_TEST_SOURCE_DIR) + "/peers/tls/tls_echo.py";
        std::vector<std::string> args{"/usr/bin/python3", script, pki.Path("server.pem"), pki.Path("server.key")};
        // The CA file is passed as an additional argument only when clients have to show a
        // certificate.
        if (requireClientCert) args.push_back(pki.Path("ca.pem"));
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the write end of the pipe, through which the port
        // comes back.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // These pointers refer to the strings in `args`, which must not change until the spawn is
        // done. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error instead of setting errno. Storing -1 keeps the destructor
        // from signalling a process that was never started.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The parent's write end is closed by now, so a child that dies without printing gives end
        // of file here instead of a hang, and the port stays 0. Otherwise this blocks until the
        // child has printed its line.
        FILE* out = ::fdopen(fds[0], "r");
        char line[32] = {0};
        if (out && std::fgets(line, sizeof line, out)) port_ = std::atoi(line);
        if (out) std::fclose(out);
    }
    ~EchoServer() {
        // The guard matters: kill with -1 would signal every process the user may signal. The wait
        // afterwards reaps the child so that no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class TlsStream : public ::testing::Test {
protected:
    // Created once per suite because each Pki runs several openssl commands.
    static void SetUpTestSuite() { pki_ = new Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static Pki* pki_;
};
Pki* TlsStream::pki_ = nullptr;

TEST_F(TlsStream, VerifiesCertificateAndNameByDefault) {
    ASSERT_TRUE(pki_->Ok());
    EchoServer server(*pki_, false);
    ASSERT_GT(server.Port(), 0);
    const std::string port = std::to_string(server.Port());
    const std::string ca = pki_->Path("ca.pem");

    struct Case {
        const char* what;
        std::string address;
        TlsOptions tls;
        bool ok;
    };
    // The TlsOptions values are, in order, CA file, client certificate, client key, server name
    // and the switch that turns verification off. The last case has both a foreign CA and a wrong
    // name, so it passes only if that switch skips both checks.
    const Case cases[] = {
        {"name from the address", "localhost:" + port, {ca, "", "", "", false}, true},
        {"IP address in the certificate", "127.0.0.1:" + port, {ca, "", "", "", false}, true},
        {"server name setting", "127.0.0.1:" + port, {ca, "", "", "localhost", false}, true},
        {"wrong name", "127.0.0.1:" + port, {ca, "", "", "other.example", false}, false},
        {"unknown authority", "localhost:" + port, {pki_->Path("other.pem"), "", "", "", false}, false},
        {"system store does not know the test CA", "localhost:" + port, {}, false},
        {"explicit opt-out", "127.0.0.1:" + port, {pki_->Path("other.pem"), "", "", "other.example", true}, true},
    };
    for (const auto& c : cases) {
        auto s = DialTls(c.address, c.tls, 5s);
        if (!c.ok) {
            ASSERT_FALSE(s) << c.what;
            EXPECT_EQ(s.error().kind, ErrorKind::Connect) << c.what << ": " << s.error().message;
            // The text proves that the failure came from the handshake; a refused TCP connection
            // would have the same kind.
            EXPECT_NE(s.error().message.find("tls handshake"), std::string::npos) << s.error().message;
            continue;
        }
        ASSERT_TRUE(s) << c.what << ": " << s.error().message;
        ASSERT_TRUE((*s)->WriteAll(bytes("ping over tls"), Clock::now() + 5s)) << c.what;
        // "ping over tls" is 13 bytes long, so ReadFull returns once the whole echo is back.
        std::uint8_t buf[13];
        ASSERT_TRUE((*s)->ReadFull(buf, Clock::now() + 5s)) << c.what;
        EXPECT_EQ(std::string(buf, buf + 13), "ping over tls");
    }
}

TEST_F(TlsStream, ClientCertificateAndBadSettings) {
    ASSERT_TRUE(pki_->Ok());
    EchoServer server(*pki_, true);
    ASSERT_GT(server.Port(), 0);
    const std::string address = "localhost:" + std::to_string(server.Port());
    TlsOptions tls{pki_->Path("ca.pem"), pki_->Path("client.pem"), pki_->Path("client.key"), "", false};
    auto s = DialTls(address, tls, 5s);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE((*s)->WriteAll(bytes("abc"), Clock::now() + 5s));
    std::uint8_t buf[3];
    ASSERT_TRUE((*s)->ReadFull(buf, Clock::now() + 5s));

    // Without a certificate the server ends the handshake (TLS 1.3 may report it only at
    // the first read).
    TlsOptions none{pki_->Path("ca.pem"), "", "", "", false};
    auto bare = DialTls(address, none, 5s);
    // Both outcomes are allowed. If the dial succeeded, the write may still go through before the
    // server's refusal arrives, so its result is ignored and the read is what must fail.
    if (bare) {
        (void)(*bare)->WriteAll(bytes("abc"), Clock::now() + 5s);
        auto r = (*bare)->ReadFull(buf, Clock::now() + 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Read);
    }

    struct Bad {
        const char* what;
        TlsOptions tls;
    };
    // client.ext is the extension text left by the certificate setup: an existing, readable file
    // without a key in it. That separates a bad key from a missing file.
    const Bad bad[] = {
        {"missing CA file", {pki_->Path("nope.pem"), "", "", "", false}},
        {"certificate without key", {pki_->Path("ca.pem"), pki_->Path("client.pem"), "", "", false}},
        {"key that is no key", {pki_->Path("ca.pem"), pki_->Path("client.pem"), pki_->Path("client.ext"), "", false}},
    };
    for (const auto& b : bad) {
        auto r = DialTls(address, b.tls, 5s);
        ASSERT_FALSE(r) << b.what;
        EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << b.what << ": " << r.error().message;
    }
}

}  // namespace
