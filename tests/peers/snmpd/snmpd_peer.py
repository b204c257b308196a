"""Debian's snmpd as the agent of an end-to-end test: its own configuration and
state in a folder, UDP and TCP on one loopback port, ended by its pid. The
objects are those of snmpd_peer.h: override -rw integers at
.1.3.6.1.4.1.424242.1.N (value N) and the typed rows of pass_persist.py at
.1.3.6.1.4.1.424242.2.N."""
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGERS = ".1.3.6.1.4.1.424242.1"
TYPED = ".1.3.6.1.4.1.424242.2"
READ_COMMUNITY = "ranvex-read"
WRITE_COMMUNITY = "ranvex-write"
V3_USER = ("u-sha256-aes256c", "SHA-256", "sha256-auth-pass", "AES-256-C", "sha256-priv-pass")


def _free(port):
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class SnmpdPeer:
    def __init__(self, folder, integers=20):
        self.folder = os.path.join(folder, "snmpd")
        os.makedirs(os.path.join(self.folder, "state"), exist_ok=True)
        self.integers = integers
        self.proc = None
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        while not _free(self.port):
            self.port += 1

    def _config(self):
        user, auth, auth_pass, priv, priv_pass = V3_USER
        lines = ["agentaddress udp:127.0.0.1:%d,tcp:127.0.0.1:%d" % (self.port, self.port),
                 "rocommunity %s 127.0.0.1" % READ_COMMUNITY,
                 "rwcommunity %s 127.0.0.1 .1.3.6.1.4.1.424242" % WRITE_COMMUNITY,
                 "createUser %s %s %s %s %s" % (user, auth, auth_pass, priv, priv_pass),
                 "rwuser %s priv" % user]
        lines += ["override -rw %s.%d integer %d" % (INTEGERS, i, i) for i in range(1, self.integers + 1)]
        lines.append("pass_persist %s /usr/bin/python3 %s" % (TYPED, os.path.join(HERE, "pass_persist.py")))
        with open(os.path.join(self.folder, "snmpd.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, timeout=30):
        self._config()
        env = {"SNMP_PERSISTENT_DIR": os.path.join(self.folder, "state"), "MIBS": "", "MIBDIRS": "/nonexistent",
               "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen(
            ["/usr/sbin/snmpd", "-f", "-C", "-c", os.path.join(self.folder, "snmpd.conf"),
             "-Lf", os.path.join(self.folder, "snmpd.log"), "-p", os.path.join(self.folder, "snmpd.pid"),
             "-I", "-smux,mteTrigger,mteTriggerConf,ifTable,ipAddressTable"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("snmpd ended at start: %s" % self.log())
            if _accepts(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("snmpd did not listen on %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.folder, "snmpd.log")) as f:
                return f.read()
        except OSError:
            return ""

    def get(self, oid):
        """The agent's value of one object, read with Debian's snmpget: (type, value)."""
        out = subprocess.run(["snmpget", "-v2c", "-c", READ_COMMUNITY, "-On", "-Oe", "-m", "", "-M", "/nonexistent",
                              "127.0.0.1:%d" % self.port, oid], capture_output=True, text=True, timeout=10,
                             env={"PATH": "/usr/bin:/bin", "SNMP_PERSISTENT_DIR": os.path.join(self.folder, "state")})
        line = out.stdout.strip()
        if " = " not in line:
            return None
        kind, _, value = line.split(" = ", 1)[1].partition(": ")
        return kind, value
