#!/usr/bin/env python3
"""HTTPS servers on 127.0.0.1 for the end-to-end tests of both lanes.

    tls_servers.py start <state-dir>   make a test CA and certificates, start the servers, return
    tls_servers.py stop <state-dir>    stop them and remove the state folder (keys included)

The servers run on the Linux host also for the Windows lane: the launcher under wine reaches them
on loopback and reads the state folder through wine's Z: drive. Every key is made at start, in a
folder only its owner may read, and removed at stop.

<state-dir>/servers.txt, written once everything listens, one "name value" per line:
    ca          the test CA's certificate (PEM)
    site        the folder every server serves (the tests publish into it)
    log         one line per request: "<server> <path>"
    trusted     port: a certificate of the test CA naming localhost and 127.0.0.1
    mirror      port: a certificate of the test CA naming mirror.localhost, the other host of a
                redirect (libcurl takes every *.localhost name for loopback, no resolver asked)
    other-ca    port: a certificate naming localhost and 127.0.0.1 from another CA
    wrong-name  port: a certificate of the test CA naming only wrong-name.invalid
    plain       port: plain HTTP
    pid         the serving process

Every server serves the site; below /to-mirror/ and /to-plain/ the trusted server answers with a
redirect to the rest of the path on https://mirror.localhost:<mirror> or http://localhost:<plain>.
"""

import http.server
import os
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

SERVE_AT_MOST_SECONDS = 3600  # a run whose clean-up never came leaves no server behind for long


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(pki):
    """Two CAs and four server certificates; keys RSA 2048, which every TLS stack verifies."""
    for ca, name in (("ca", "Brannock test CA"), ("other-ca", "Brannock other test CA")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
                "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=pki)
    openssl("genrsa", "-out", "server.key", "2048", cwd=pki)
    leaves = (("trusted", "ca", "localhost", "DNS:localhost,IP:127.0.0.1"),
              ("other-ca", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1"),
              ("mirror", "ca", "mirror.localhost", "DNS:mirror.localhost"),
              ("wrong-name", "ca", "wrong-name.invalid", "DNS:wrong-name.invalid"))
    for serial, (leaf, ca, common_name, names) in enumerate(leaves, start=1):
        with open(os.path.join(pki, leaf + ".ext"), "w") as ext:
            ext.write("basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=" + names + "\n")
        openssl("req", "-new", "-key", "server.key", "-subj", "/CN=" + common_name, "-out", leaf + ".csr", cwd=pki)
        openssl("x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-set_serial", str(1000 + serial), "-days", "2", "-extfile", leaf + ".ext", "-out", leaf + ".pem",
                cwd=pki)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the launcher's sessions use it
    server_name_in_log = "?"
    redirects = {}
    log_path = ""
    log_lock = threading.Lock()

    def setup(self):
        # The handshake happens here, on the connection's own thread, so that a client that never
        # finishes it holds no other connection up.
        self.request.settimeout(30)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def translate_path(self, path):
        # The request line arrives as Latin-1; names are UTF-8, sent raw or percent-encoded.
        try:
            path = path.encode("latin-1").decode("utf-8")
        except UnicodeError:
            pass
        return super().translate_path(path)

    def record(self):
        with Handler.log_lock, open(Handler.log_path, "a", encoding="utf-8", errors="replace") as log:
            log.write(self.server.name + " " + urllib.parse.unquote(self.path.split("?", 1)[0]) + "\n")

    def do_GET(self):
        self.record()
        for prefix, target in self.server.redirects.items():
            if self.path.startswith(prefix):
                self.send_response(302)
                self.send_header("Location", target + self.path[len(prefix) - 1:])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()

    def log_message(self, format, *args):
        pass


def serve(state):
    with open(os.path.join(state, "pending.txt")) as pending:
        settings = dict(line.rstrip("\n").split(" ", 1) for line in pending)
    pki = os.path.join(state, "pki")
    site = settings["site"]
    Handler.log_path = settings["log"]

    def make(name, certificate):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: Handler(*a, directory=site))
        server.daemon_threads = True
        server.name = name
        server.redirects = {}
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(pki, certificate + ".pem"), os.path.join(pki, "server.key"))
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        return server

    servers = {name: make(name, cert) for name, cert in (
        ("trusted", "trusted"), ("mirror", "mirror"), ("other-ca", "other-ca"), ("wrong-name", "wrong-name"),
        ("plain", None))}
    ports = {name: server.server_address[1] for name, server in servers.items()}
    servers["trusted"].redirects = {"/to-mirror/": "https://mirror.localhost:%d" % ports["mirror"],
                                    "/to-plain/": "http://localhost:%d" % ports["plain"]}
    for server in servers.values():
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    lines = ["ca " + os.path.join(pki, "ca.pem"), "site " + site, "log " + settings["log"]]
    lines += ["%s %d" % (name, port) for name, port in ports.items()]
    lines.append("pid %d" % os.getpid())
    ready = os.path.join(state, "servers.txt")
    with open(ready + ".new", "w") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(ready + ".new", ready)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    started = time.monotonic()
    # Gone with its state folder, or after the longest run the suites may take.
    while not stop.wait(1.0):
        if not os.path.isfile(ready) or time.monotonic() - started > SERVE_AT_MOST_SECONDS:
            break
    for server in servers.values():
        server.shutdown()
        server.server_close()


def ours(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return os.path.basename(__file__).encode() in cmdline.read()
    except OSError:
        return False


def stop(state):
    try:
        with open(os.path.join(state, "servers.txt")) as ready:
            pid = int(dict(line.rstrip("\n").split(" ", 1) for line in ready)["pid"])
    except (OSError, KeyError, ValueError):
        pid = 0
    if pid > 0 and ours(pid):
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            if not ours(pid):
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
    shutil.rmtree(state, ignore_errors=True)


def start(state):
    stop(state)  # what an interrupted run left
    os.umask(0o077)
    pki = os.path.join(state, "pki")
    site = os.path.join(state, "site")
    os.makedirs(pki)
    os.makedirs(site)
    make_certificates(pki)
    with open(os.path.join(state, "pending.txt"), "w") as pending:
        pending.write("site %s\nlog %s\n" % (site, os.path.join(state, "requests.log")))
    with open(os.path.join(state, "server.log"), "w") as log:
        # A session of its own, no inherited output: ctest waits for this command, not the server.
        subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", state], stdin=subprocess.DEVNULL,
                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True, close_fds=True)
    ready = os.path.join(state, "servers.txt")
    for _ in range(600):
        if os.path.isfile(ready):
            print(open(ready).read(), end="")
            return 0
        time.sleep(0.05)
    sys.stderr.write("the TLS servers did not start:\n" + open(os.path.join(state, "server.log")).read())
    stop(state)
    return 1


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "serve"):
        sys.stderr.write("usage: tls_servers.py start|stop <state-dir>\n")
        return 2
    state = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "start":
        return start(state)
    if sys.argv[1] == "stop":
        stop(state)
        return 0
    serve(state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
