# Shared pieces of the console's browser tests: the relay binary on loopback, a target the test
# can stop and start, headless Chromium driven by Selenium, and helpers that wait with a bound.
import base64
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                        StaleElementReferenceException, TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

LOOPBACK = "127.0.0.1"
TOKEN = "console-test-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


# What a check may meet while the page redraws what it looks at: taken as "not yet".
NOT_YET = (AssertionError, StaleElementReferenceException, NoSuchElementException)


def wait_until(what, check, timeout=20.0, interval=0.05):
    """Polls check() until it returns a true value, which it returns; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = check()
        except NOT_YET as e:
            value, last = None, e
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f": {last}" if last else ""))
        time.sleep(interval)


class Target:
    """The relay's forward target on a fixed loopback port: answers 200 (or `status`) to every
    request and keeps them, 400 to a body that holds `reject`; stop() closes the port so that
    deliveries are refused, start() opens it again."""

    def __init__(self):
        self.port = free_port()
        self.url = f"http://{LOOPBACK}:{self.port}/"
        self.status = 200
        self.reject = None
        self.requests = []
        self.lock = threading.Lock()
        self.server = None
        self.start()

    def start(self):
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with target.lock:
                    target.requests.append((self.command, dict(self.headers), body))
                    status = 400 if target.reject and target.reject in body else target.status
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(b"OK")

            do_POST = do_GET = do_HEAD = answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.server = Server((LOOPBACK, self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def posts(self):
        with self.lock:
            return [r for r in self.requests if r[0] == "POST"]


class Relay:
    """The relay binary with plain HTTP on free loopback ports and its queue in workdir."""

    def __init__(self, binary, workdir, target_url, extra_env=None):
        self.webhook_port, self.admin_port, self.metrics_port = free_port(), free_port(), free_port()
        self.workdir = workdir
        self.lockout_clock = os.path.join(workdir, "lockout-clock")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": os.environ.get("TZ", "UTC"),
            "TLS_ENABLED": "false",
            "WEBHOOK_ADDR": f"{LOOPBACK}:{self.webhook_port}",
            "ADMIN_ADDR": f"{LOOPBACK}:{self.admin_port}",
            "METRICS_ADDR": f"{LOOPBACK}:{self.metrics_port}",
            "DATABASE_PATH": os.path.join(workdir, "queue.db"),
            "ADMIN_TOKEN": TOKEN,
            "FORWARD_TARGET": target_url,
            "FORWARD_TIMEOUT": "5s",
            # Once open, the breaker stays open for the test's life unless reset.
            "CIRCUIT_FAILURE_THRESHOLD": "3",
            "CIRCUIT_PROBE_INTERVAL": "1h",
            "CIRCUIT_PROBE_JITTER": "1s",
            "QUILLET_LOCKOUT_CLOCK_FILE": self.lockout_clock,
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra_env or {})
        self.origin = f"http://{LOOPBACK}:{self.admin_port}"
        self.console = self.origin + "/console/"
        self.stdout_path = os.path.join(workdir, "relay.out")
        self.stderr_path = os.path.join(workdir, "relay.err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([os.path.abspath(binary)], env=env, stdout=out, stderr=err, cwd=workdir)
        wait_until("the relay's listeners", self._listening)

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"relay exited with {self.proc.returncode}: {self.log()}")
        try:
            return (self.request("GET", "/health", port=self.admin_port)[0] == 200 and
                    self.request("GET", "/health", port=self.webhook_port)[0] == 200)
        except OSError:
            return False

    def log(self):
        with open(self.stdout_path, errors="replace") as out, open(self.stderr_path, errors="replace") as err:
            return out.read()[-6000:] + err.read()[-6000:]

    def request(self, method, path, body=None, headers=None, port=None):
        """One request; returns (status, headers as a dict of lower-case names, body)."""
        conn = http.client.HTTPConnection(LOOPBACK, port or self.admin_port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def admin(self, method, path):
        """An admin API call with the token; returns (status, parsed JSON or text)."""
        status, _, body = self.request(method, path, headers={"Authorization": "Bearer " + TOKEN})
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body.decode("utf-8", "replace")

    def stats(self):
        status, body = self.admin("GET", "/admin/queue/stats")
        assert status == 200, (status, body)
        return body

    def webhook(self, body=b"<Envelope><Body/></Envelope>", soap_action=None, content_type="text/xml"):
        headers = {"Content-Type": content_type}
        if soap_action is not None:
            headers["SOAPAction"] = soap_action
        status = self.request("POST", "/webhook", body=body, headers=headers, port=self.webhook_port)[0]
        assert status == 202, f"webhook answered {status}"

    def advance_lockout_clock(self, text):
        with open(self.lockout_clock, "w") as f:
            f.write(text)

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"relay did not stop within {timeout}s of SIGTERM")


class TLSProxy:
    """nginx in front of the admin listener, as an operator would put it: TLS on a loopback port
    of its own, the relay's admin listener below the path prefix /ops/."""

    def __init__(self, workdir, admin_port):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.dir, "logs"))
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.port = free_port()
        self.origin = f"https://{LOOPBACK}:{self.port}"
        self.console = self.origin + "/ops/console/"
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {d}/logs/access.log;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen {LOOPBACK}:{self.port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location /ops/ {{
      proxy_pass http://{LOOPBACK}:{admin_port}/;
      proxy_http_version 1.1;
      proxy_buffering off;
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + self.log())
            with socket.socket() as s:
                return s.connect_ex((LOOPBACK, self.port)) == 0
        wait_until("nginx", up)

    def log(self):
        with open(os.path.join(self.dir, "logs", "error.log"), errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # fast shutdown: the browser still holds connections
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _find(setting, names, extra=()):
    value = os.environ.get(setting)
    if value:
        return value
    for n in names:
        path = shutil.which(n)
        if path:
            return path
    for p in extra:
        if os.access(p, os.X_OK):
            return p
    raise RuntimeError(f"{names[0]} not found: install it (scripts/install-deps) or set {setting}")


class Browser:
    """Headless Chromium with a fresh profile, every network request and console line logged,
    dialogs left open so that a test sees them, and downloads kept in one folder."""

    def __init__(self, workdir, width=1280, height=900, phone=False, insecure_certs=False):
        chromium = _find("QUILLET_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
        driver = _find("QUILLET_CHROMEDRIVER", ["chromedriver"], ["/usr/lib/chromium/chromedriver"])
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        self.downloads = os.path.join(workdir, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--no-default-browser-check", "--disable-extensions", "--lang=en-US",
                f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                # Nothing may leave the machine: every name but loopback fails to resolve.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run its sandbox as root
        for a in args:
            opts.add_argument(a)
        opts.set_capability("unhandledPromptBehavior", "ignore")
        # A proxy's self-signed certificate, made by the test itself.
        opts.set_capability("acceptInsecureCerts", insecure_certs)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = Service(executable_path=driver, log_path=os.path.join(workdir, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        if phone:
            # A window cannot be made as narrow as a phone; the page is shown as on one instead.
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        # Records, before any script of the page runs, every policy the page breaks.
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "window.__violations = [];"
            "document.addEventListener('securitypolicyviolation', e => "
            "window.__violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sample));")})
        self.requests = []
        self.console_lines = []

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # ---- what the browser did ----

    def drain_logs(self):
        """Moves the browser's new network requests and console lines into self.requests and
        self.console_lines."""
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            if msg.get("method") == "Network.requestWillBeSent":
                req = msg["params"]["request"]
                self.requests.append({"url": req["url"], "method": req["method"],
                                      "headers": req.get("headers", {})})
        self.console_lines.extend(self.driver.get_log("browser"))

    def violations(self):
        return self.driver.execute_script("return window.__violations || []")

    def alert_text(self):
        """The text of an open dialog (alert, confirm, prompt), or None."""
        try:
            return self.driver.switch_to.alert.text
        except NoAlertPresentException:
            return None

    def script_errors(self):
        self.drain_logs()
        return [line["message"] for line in self.console_lines
                if line.get("level") == "SEVERE" and "Failed to load resource" not in line["message"]]

    # ---- the page ----

    def open(self, url):
        self.driver.get(url)

    def by_id(self, id_):
        return self.driver.find_element(By.ID, id_)

    def css(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def text(self, id_):
        return self.by_id(id_).text

    def visible(self, id_):
        els = self.driver.find_elements(By.ID, id_)
        return bool(els) and els[0].is_displayed()

    def wait_text(self, id_, predicate, what=None, timeout=20.0):
        """Waits until the text of element id_ satisfies predicate (a function, or a substring);
        returns the text."""
        check = predicate if callable(predicate) else (lambda t: predicate in t)
        seen = []

        def ok():
            els = self.driver.find_elements(By.ID, id_)
            t = els[0].text if els else ""
            seen[:] = [t]
            return t if check(t) else None
        try:
            return wait_until(what or f"#{id_} to read {predicate!r}", ok, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; it reads {seen[0]!r}") from None

    def wait(self, what, check, timeout=20.0):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                                 ignored_exceptions=NOT_YET).until(lambda d: check())
        except TimeoutException:
            raise AssertionError(f"timed out waiting for {what}") from None

    def click_found(self, find, what):
        """Clicks the element that find() returns, finding it again when the page redrew it
        between the finding and the click."""
        def once():
            el = find()
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
            el.click()
            return True
        wait_until(f"a click on {what}", once, timeout=10)

    def click(self, id_):
        self.click_found(lambda: self.by_id(id_), f"#{id_}")

    def confirm(self, expect_in_text, expect_button=None):
        """Waits for the confirmation dialog, checks that it names what it will do, and accepts."""
        self.wait("the confirmation dialog", lambda: self.by_id("confirm").get_attribute("open") is not None)
        text = self.text("confirm-title") + "\n" + self.text("confirm-text")
        assert expect_in_text in text, f"{expect_in_text!r} not in the dialog: {text!r}"
        if expect_button:
            assert expect_button in self.text("confirm-ok"), self.text("confirm-ok")
        # The outcome will be a new notice: a stale one must not pass for it.
        self.driver.execute_script("document.getElementById('notice').textContent = ''")
        self.by_id("confirm-ok").click()
        self.wait("the dialog to close", lambda: self.by_id("confirm").get_attribute("open") is None)
        return text

    def sign_in(self, token=TOKEN):
        self.wait("the sign-in form", lambda: self.visible("token"))
        field = self.by_id("token")
        field.clear()
        field.send_keys(token)
        self.by_id("signin").click()

    def screenshot(self, path):
        """The whole page, beyond the window's height, as a PNG."""
        metrics = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})
        size = metrics.get("cssContentSize") or metrics["contentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
