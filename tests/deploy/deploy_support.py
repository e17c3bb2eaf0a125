# Shared pieces of the deployment tests: free loopback ports, a real HTTP target that answers
# 200, and the relay binary started with plain HTTP on loopback and stopped with SIGTERM.
import http.client
import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time

LOOPBACK = "127.0.0.1"
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=20.0, interval=0.1):
    """Polls check() until it returns a true value, which it returns; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Target:
    """A forward target on loopback that answers 200 to everything and counts the requests."""

    def __init__(self):
        self.requests = []
        lock = threading.Lock()
        seen = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with lock:
                    seen.append((self.command, self.path, body))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(b"OK")

            do_POST = do_GET = do_HEAD = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.url = f"http://{LOOPBACK}:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Relay:
    """The relay binary with plain HTTP on free loopback ports; prefix wraps the command."""

    def __init__(self, binary, workdir, target_url, extra_env=None, prefix=()):
        self.webhook_port, self.admin_port, self.metrics_port = free_port(), free_port(), free_port()
        self.token = "deploy-test-token"
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TLS_ENABLED": "false",
            "WEBHOOK_ADDR": f"{LOOPBACK}:{self.webhook_port}",
            "ADMIN_ADDR": f"{LOOPBACK}:{self.admin_port}",
            "METRICS_ADDR": f"{LOOPBACK}:{self.metrics_port}",
            "DATABASE_PATH": os.path.join(workdir, "state", "queue.db"),
            "ADMIN_TOKEN": self.token,
            "FORWARD_TARGET": target_url,
        }
        env.update(extra_env or {})
        self.stdout_path = os.path.join(workdir, "relay.out")
        self.stderr_path = os.path.join(workdir, "relay.err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([*prefix, binary], env=env, stdout=out, stderr=err, cwd=workdir)
        wait_until("the relay's admin and metrics listeners", self._listening)
        # The relay's own process id (the command may be a wrapper): from its first log record.
        with open(self.stdout_path) as out:
            self.pid = json.loads(out.readline())["pid"]

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"relay exited with {self.proc.returncode}: {self.log()}")
        try:
            return (self.get(self.admin_port, "/health")[0] == 200 and
                    self.get(self.metrics_port, "/metrics")[0] == 200 and
                    self.get(self.webhook_port, "/health")[0] == 200)
        except OSError:
            return False

    def log(self):
        with open(self.stdout_path, errors="replace") as out, open(self.stderr_path, errors="replace") as err:
            return out.read()[-4000:] + err.read()[-4000:]

    @staticmethod
    def request(port, method, path, body=None, headers=None, chunked=False):
        conn = http.client.HTTPConnection(LOOPBACK, port, timeout=10)
        try:
            if chunked:
                conn.putrequest(method, path)
                for k, v in (headers or {}).items():
                    conn.putheader(k, v)
                conn.putheader("Transfer-Encoding", "chunked")
                conn.endheaders()
                for i in range(0, len(body), 512):
                    part = body[i:i + 512]
                    conn.send(b"%x\r\n%s\r\n" % (len(part), part))
                conn.send(b"0\r\n\r\n")
            else:
                conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get(self, port, path, headers=None):
        return self.request(port, "GET", path, headers=headers)

    def webhook(self, body=b"<Envelope><Body/></Envelope>", content_type="text/xml", method="POST",
                chunked=False):
        headers = {"Content-Type": content_type} if content_type else {}
        return self.request(self.webhook_port, method, "/webhook", body=body, headers=headers,
                            chunked=chunked)[0]

    def stop(self, timeout=30):
        """SIGTERM, then the exit status; a relay that does not stop in time is killed."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("relay did not stop within %ss of SIGTERM" % timeout)
