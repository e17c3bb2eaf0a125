# The operator console in a real browser (headless Chromium through Selenium) against the real
# relay binary and a real target: console_test.py SCENARIO RELAY_BINARY SCREENSHOT_DIR
import html.parser
import os
import re
import sys
import tempfile
import traceback

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from console_support import TOKEN, Browser, Relay, Target, TLSProxy, wait_until

TOKEN_KEY = "quillet.console.token"


class Run:
    """One scenario's parts: the target, the relay, the browser and where screenshots go."""

    def __init__(self, target, relay, browser, shots):
        self.target, self.relay, self.b, self.shots = target, relay, browser, shots
        # Where the page may send requests: the relay's admin listener, and nowhere else.
        self.origins = [relay.origin + "/"]

    def shot(self, name):
        self.b.screenshot(os.path.join(self.shots, name + ".png"))

    def signed_in(self):
        self.b.open(self.relay.console)
        self.b.sign_in()
        self.b.wait("the console after signing in", lambda: self.b.visible("pending-count"))
        # The test refreshes when it wants to look, so that rows are not redrawn under its clicks.
        self.b.driver.find_element(By.CSS_SELECTOR, "#interval option[value='0']").click()

    def stored_token(self):
        return self.b.driver.execute_script(f"return sessionStorage.getItem('{TOKEN_KEY}')")

    def refresh(self):
        self.b.click("refresh-now")

    def ids(self, table):
        return self.b.driver.execute_script(
            f"return [...document.querySelectorAll('#{table} tbody tr')].map(tr => Number(tr.dataset.id))")

    def pending_ids(self):
        return self.ids("pending-table")

    def dead_ids(self):
        return self.ids("dead-table")

    def wait_pending(self, what, check):
        """Refreshes until the pending rows shown satisfy check (a list of ids -> bool)."""
        def ok():
            self.refresh()
            return check(self.pending_ids())
        return wait_until(what, ok, timeout=20, interval=0.2)

    def wait_dead(self, what, check):
        def ok():
            self.refresh()
            return check(self.dead_ids())
        return wait_until(what, ok, timeout=20, interval=0.2)

    def click_row(self, table, id_, label):
        """Clicks the button labelled "label id_" in the row of id_."""
        self.b.click_found(lambda: self.b.driver.find_element(
            By.CSS_SELECTOR, f"#{table} tr[data-id='{id_}'] button[aria-label='{label} {id_}']"),
            f"{label} {id_}")

    def row_text(self, table, id_):
        return wait_until(f"row {id_}", lambda: self.b.driver.find_element(
            By.CSS_SELECTOR, f"#{table} tr[data-id='{id_}']").text)

    def see(self, id_, predicate, what=None):
        """Refreshes until the text of element id_ satisfies predicate (a function, or a
        substring); returns the text."""
        check = predicate if callable(predicate) else (lambda t: predicate in t)
        seen = [""]

        def ok():
            self.refresh()
            seen[0] = self.b.text(id_)
            return seen[0] if check(seen[0]) else None
        try:
            return wait_until(what or f"#{id_} to read {predicate!r}", ok, timeout=20, interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; it reads {seen[0]!r}") from None

    def notice(self, text):
        return self.b.wait_text("notice", text)


# ---- scenarios ----

class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.problems = []
        self.refs = []
        self.in_script = False

    def handle_starttag(self, tag, attrs):
        names = dict(attrs)
        if tag == "style":
            self.problems.append("a <style> element")
        if tag == "script":
            if not names.get("src"):
                self.problems.append("a script without src")
            self.in_script = True
        for k, v in attrs:
            if k.startswith("on"):
                self.problems.append(f"a handler attribute {k} on <{tag}>")
            if k == "style":
                self.problems.append(f"a style attribute on <{tag}>")
            if k in ("src", "href") and v:
                self.refs.append(v)

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False

    def handle_data(self, data):
        if self.in_script and data.strip():
            self.problems.append("inline script text")


def scenario_serve(run):
    """The page and its files: status, types, the security headers, revalidation, no token, no
    inline code; and the page, loaded in the browser, breaks none of its own rules."""
    r = run.relay
    status, headers, _ = r.request("GET", "/console")
    assert status == 301 and headers.get("location") == "/console/", (status, headers)

    status, headers, page = r.request("GET", "/console/")
    assert status == 200, status
    assert headers["content-type"] == "text/html; charset=utf-8", headers
    csp = headers["content-security-policy"]
    directives = {d.split()[0]: d.split()[1:] for d in csp.split(";") if d.strip()}
    assert directives["default-src"] == ["'self'"], csp
    assert directives["frame-ancestors"] == ["'none'"], csp
    for d in ("script-src", "style-src"):
        assert directives[d] == ["'self'"], csp
    assert "unsafe" not in csp, csp
    assert headers["x-content-type-options"] == "nosniff", headers
    assert headers["referrer-policy"] == "no-referrer", headers
    assert "set-cookie" not in headers, headers

    parser = PageParser()
    parser.feed(page.decode("utf-8"))
    assert not parser.problems, parser.problems
    for ref in parser.refs:
        assert not re.match(r"^[a-z]+:|^//|^/", ref), f"the page refers to {ref} outside its folder"

    types = {"console.js": "text/javascript; charset=utf-8", "console.css": "text/css; charset=utf-8",
             "icon.svg": "image/svg+xml", "index.html": "text/html; charset=utf-8"}
    for name, ctype in types.items():
        status, headers, body = r.request("GET", "/console/" + name)
        assert status == 200 and headers["content-type"] == ctype, (name, status, headers)
        assert headers["x-content-type-options"] == "nosniff" and "content-security-policy" in headers, headers
        etag = headers["etag"]
        status, headers2, body2 = r.request("GET", "/console/" + name, headers={"If-None-Match": etag})
        assert status == 304 and body2 == b"" and headers2["etag"] == etag, (name, status, headers2)
        status, _, body3 = r.request("HEAD", "/console/" + name)
        assert status == 200 and body3 == b"", (name, status)
        if name == "console.js":
            # The promise that data never becomes markup, kept in the code itself.
            for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                         "new Function"):
                assert sink.encode() not in body, f"console.js uses {sink}"
    status, _, body = r.request("GET", "/console/missing.js")
    assert status == 404 and body == b"404 page not found\n", (status, body)
    status, _, _ = r.request("POST", "/console/")
    assert status == 405, status

    run.b.open(r.console)
    run.b.wait("the sign-in form", lambda: run.b.visible("token"))
    assert not run.b.visible("console")
    assert run.stored_token() is None
    assert run.b.violations() == [], run.b.violations()
    run.shot("console-sign-in")


def scenario_login(run):
    """Wrong tokens are told apart from the lockout, which shows its time left; the right token
    signs in, lives in sessionStorage only, rides on every API call as the bearer header."""
    b, r = run.b, run.relay
    b.open(r.console)
    b.sign_in("not-the-token")
    b.wait_text("login-error", "Unauthorized (HTTP 401)")
    assert run.stored_token() is None and not b.visible("console")
    run.shot("console-unauthorized")

    b.sign_in()
    b.wait("the console", lambda: b.visible("pending-count"))
    run.see("pending-count", "0 messages")
    assert run.stored_token() == TOKEN
    assert b.driver.execute_script("return localStorage.length") == 0
    assert b.driver.execute_script("return document.cookie") == ""
    # A reload keeps the session of this tab.
    b.driver.refresh()
    run.see("pending-count", "0 messages")

    # A token that the relay no longer takes ends the session at its first 401.
    b.driver.execute_script(f"sessionStorage.setItem('{TOKEN_KEY}', 'rotated-away')")
    b.driver.refresh()
    b.wait_text("login-error", "Unauthorized (HTTP 401)")
    assert run.stored_token() is None

    b.sign_in()
    run.see("pending-count", "0 messages")
    b.click("signout")
    b.wait("the sign-in form", lambda: b.visible("token"))
    assert run.stored_token() is None and not b.visible("console")

    # Five wrong tokens lock the address out; even the right one is then refused, with the time
    # left, until the lock is over.
    for _ in range(5):
        b.driver.execute_script("document.getElementById('login-error').textContent = ''")
        b.sign_in("wrong")
        b.wait_text("login-error", "Unauthorized (HTTP 401)")
    b.sign_in()
    text = b.wait_text("login-error", "Locked out (HTTP 429)")
    m = re.search(r"Try again in (\d+) min (\d+) s", text)
    assert m, text
    left = int(m.group(1)) * 60 + int(m.group(2))
    assert 240 <= left <= 300, text
    assert run.stored_token() is None
    run.shot("console-locked-out")
    r.advance_lockout_clock("6m")
    b.sign_in()
    run.see("pending-count", "0 messages")
    assert run.stored_token() == TOKEN

    b.drain_logs()
    api = [q for q in b.requests if q["url"].startswith(r.origin + "/admin/")]
    assert api, "no API request seen"
    for q in api:
        auth = q["headers"].get("Authorization", "")
        assert auth.startswith("Bearer "), q
        assert "Cookie" not in q["headers"] and "cookie" not in q["headers"], q
    sent = {q["headers"]["Authorization"][len("Bearer "):] for q in api}
    assert sent == {TOKEN, "not-the-token", "rotated-away", "wrong"}, sent


def scenario_flow(run):
    """A webhook in the backlog, the breaker opening while the target is down and closing on a
    reset, the target test, the chart of the readings."""
    b, r, t = run.b, run.relay, run.target
    run.signed_in()
    run.see("breaker-state", "closed")
    run.see("delivery-state", "running")
    r.webhook(b"<Envelope><Body>first</Body></Envelope>")
    wait_until("the first delivery", lambda: len(t.posts()) == 1)
    run.refresh()
    run.see("forwarded-today", "1 message")

    t.stop()
    for i in range(3):
        r.webhook(f"<Envelope><Body>n{i}</Body></Envelope>".encode(), soap_action=f"urn:order#{i}")
    run.wait_pending("three pending messages", lambda ids: len(ids) == 3)
    run.see("pending-count", "3 messages")
    first = run.pending_ids()[0]
    assert "urn:order#0" in run.row_text("pending-table", first)
    run.refresh()
    run.see("breaker-state", "open")
    probe = b.text("delivery-facts")
    assert re.search(r"Next probe\s+in \d+ (h|min)", probe), probe
    run.see("failed-today", lambda s: not s.startswith("0 "))
    assert b.css("#chart-svg polyline.pending-line"), "no pending line in the chart"
    b.wait("a bar of failed attempts", lambda: b.css("#chart-svg rect.bar-failed") or run.refresh())

    b.click("test")
    b.wait_text("test-result", "Not reachable")
    run.shot("console-breaker-open")

    t.start()
    b.click("test")
    b.wait_text("test-result", "Reachable")
    assert "HTTP 200" in b.text("test-result")
    b.click("reset")
    b.wait_text("notice", "Circuit breaker reset to closed (it was open)")
    run.wait_pending("the backlog delivered", lambda ids: ids == [])
    run.see("breaker-state", "closed")
    run.see("forwarded-today", "4 messages")
    bodies = [p[2] for p in t.posts()]
    assert bodies[1:] == [f"<Envelope><Body>n{i}</Body></Envelope>".encode() for i in range(3)], bodies
    b.wait("bars of forwarded messages", lambda: b.css("#chart-svg rect.bar-forwarded") or run.refresh())


def scenario_actions(run):
    """Pause and resume, one message's detail, park, delete, replay one, filtered replay, purge,
    a backup, and paging through both listings."""
    b, r, t = run.b, run.relay, run.target
    run.signed_in()
    b.click("pause")
    run.see("delivery-state", "paused")
    assert b.by_id("resume").is_enabled() and not b.by_id("pause").is_enabled()
    assert r.stats().get("delivery_paused") is True

    r.webhook(b"<Envelope><Body>keep</Body></Envelope>", soap_action="urn:keep")
    r.webhook(b"<Envelope><Body>drop</Body></Envelope>", soap_action="urn:drop")
    r.webhook(b"\xff\xfe\x00\x01binary\x80", content_type="application/soap+xml")
    ids = run.wait_pending("three pending messages", lambda ids: len(ids) == 3 and ids)
    keep, drop, binary = ids

    # One message in full: its headers and its body as text, then a body that is not text.
    run.click_row("pending-table", keep, "Show message")
    b.wait_text("detail-title", f"Message {keep}")
    b.wait_text("detail-body", "<Envelope><Body>keep</Body></Envelope>")
    headers = b.text("detail-headers")
    assert "text/xml" in headers and "urn:keep" in headers and "127.0.0.1" in headers, headers
    run.shot("console-message")
    run.click_row("pending-table", binary, "Show message")
    b.wait_text("detail-title", f"Message {binary}")
    b.wait_text("body-note", "not valid UTF-8")
    dump = b.wait_text("detail-body", "00000000")
    assert dump.startswith("00000000  ff fe 00 01 62 69 6e 61  72 79 80"), dump

    # Park from the detail: the message becomes a dead letter with the reason "manual".
    b.click("detail-park")
    b.confirm(f"Moves message {binary} out of the queue into the dead letters", f"Park message {binary}")
    notice = run.notice("parked as dead letter")
    dead_id = int(re.search(r"dead letter (\d+)", notice).group(1))
    run.wait_dead("the parked message among the dead letters", lambda ids: ids == [dead_id])
    row = run.row_text("dead-table", dead_id)
    assert "manual" in row, row
    assert run.pending_ids() == [keep, drop]

    # A cancelled confirmation does nothing.
    run.click_row("pending-table", drop, "Show message")
    b.wait_text("detail-title", f"Message {drop}")
    b.click("detail-delete")
    b.wait("the dialog", lambda: b.by_id("confirm").get_attribute("open") is not None)
    b.by_id("confirm-cancel").click()
    assert run.pending_ids() == [keep, drop]
    b.click("detail-delete")
    b.confirm(f"Deletes message {drop} from the queue for good", f"Delete message {drop}")
    run.notice(f"Message {drop} deleted.")
    run.wait_pending("the deleted message gone", lambda ids: ids == [keep])

    # The dead letter in full, then replayed from its row: a new pending message.
    run.click_row("dead-table", dead_id, "Show dead letter")
    b.wait_text("detail-title", f"Dead letter {dead_id}")
    b.wait_text("detail-delivery", "manual")
    run.shot("console-dead-letter")
    run.click_row("dead-table", dead_id, "Replay dead letter")
    b.confirm(f"Moves dead letter {dead_id} back into the queue", f"Replay dead letter {dead_id}")
    run.notice(f"Dead letter {dead_id} moved back to the queue.")
    ids = run.wait_pending("the replayed message pending", lambda ids: len(ids) == 2 and ids)
    assert ids[0] == keep and ids[1] > binary, ids
    run.wait_dead("no dead letters", lambda ids: ids == [])

    # Filtered replay: park both, a filter that matches nothing, then one that matches both.
    for mid in ids:
        run.click_row("pending-table", mid, "Park message")
        b.confirm(f"Moves message {mid} out of the queue")
        run.notice(f"Message {mid} parked")
    run.wait_dead("two dead letters", lambda d: len(d) == 2)
    b.driver.find_element(By.CSS_SELECTOR, "#replay-reason option[value='max_age']").click()
    b.click("replay-filtered")
    b.confirm('with the reason "max_age"', "Replay matching dead letters")
    run.notice("0 dead letters moved back to the queue.")
    b.driver.find_element(By.CSS_SELECTOR, "#replay-reason option[value='manual']").click()
    # A time span, typed in the operator's zone, reaches the relay: one in the future matches nothing.
    b.driver.execute_script("document.getElementById('replay-since').value = '2099-01-01T00:00:00'")
    b.click("replay-filtered")
    b.confirm("moved at or after")
    run.notice("0 dead letters moved back to the queue.")
    assert len(run.dead_ids()) == 2
    b.driver.execute_script("document.getElementById('replay-since').value = ''")
    b.click("replay-filtered")
    text = b.confirm('with the reason "manual"')
    assert "moved at or after" not in text, text
    run.notice("2 dead letters moved back to the queue.")
    ids = run.wait_pending("both back in the queue", lambda ids: len(ids) == 2 and ids)

    # Purge: park one, purge it.
    run.click_row("pending-table", ids[0], "Park message")
    b.confirm("out of the queue")
    run.wait_dead("one dead letter", lambda d: len(d) == 1)
    run.see("dead-count", "1 dead letter")
    b.click("purge")
    b.confirm("Deletes the one dead letter for good", "Purge the one dead letter")
    run.notice("1 dead letter deleted.")
    run.wait_dead("no dead letters", lambda d: d == [])

    # Nothing went out while paused; resuming delivers what is left.
    assert t.posts() == [], t.posts()
    b.click("resume")
    run.see("delivery-state", "running")
    run.wait_pending("the queue delivered", lambda ids: ids == [])
    assert len(t.posts()) == 1, t.posts()

    # A backup, downloaded through the page with the token as the bearer header.
    b.click("backup")
    notice = run.notice("downloaded")
    name = re.search(r"Backup (quillet-backup-\d{8}T\d{6}Z\.db)", notice).group(1)
    path = os.path.join(b.downloads, name)
    wait_until("the downloaded backup", lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    with open(path, "rb") as f:
        assert f.read(16) == b"SQLite format 3\x00", "the backup is no SQLite file"

    # Paging: 120 pending messages, 50 to a page, oldest first.
    b.click("pause")
    run.see("delivery-state", "paused")
    for i in range(120):
        r.webhook(f"<m>{i}</m>".encode())
    page1 = run.wait_pending("a full first page", lambda ids: len(ids) == 50 and ids)
    assert page1 == sorted(page1)
    run.see("pending-page", "page 1: 50 rows of 120")
    b.click("pending-next")
    page2 = run.wait_pending("the second page", lambda ids: ids and ids[0] > page1[-1] and ids)
    assert len(page2) == 50 and page2 == sorted(page2) and page2[0] > page1[-1]
    b.click("pending-next")
    page3 = run.wait_pending("the last page", lambda ids: ids and ids[0] > page2[-1] and ids)
    assert len(page3) == 20, page3
    assert not b.by_id("pending-next").is_enabled()
    b.click("pending-prev")
    assert run.wait_pending("the second page again", lambda ids: ids == page2)
    b.click("pending-first")
    assert run.wait_pending("the first page again", lambda ids: ids == page1)

    # Dead letters, newest move first: park 60 through the API, page through them.
    for mid in page1 + page2[:10]:
        status, _ = r.admin("POST", f"/admin/queue/messages/{mid}/deadletter")
        assert status == 200, status
    d1 = run.wait_dead("a full page of dead letters", lambda d: len(d) == 50 and d)
    assert d1 == sorted(d1, reverse=True), d1
    b.click("dead-next")
    d2 = run.wait_dead("the second page of dead letters", lambda d: d and d[0] < d1[-1] and d)
    assert len(d2) == 10 and d2 == sorted(d2, reverse=True), d2
    b.click("dead-first")

    # Keyboard only: Tab to a row's Show button, Enter opens the detail and takes the focus there;
    # Escape closes a confirmation without acting.
    b.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
    body = b.driver.find_element(By.TAG_NAME, "body")
    body.send_keys(Keys.TAB)
    target_label = f"Show message {page2[10]}"
    for _ in range(300):
        active = b.driver.switch_to.active_element
        if active.get_attribute("aria-label") == target_label:
            break
        active.send_keys(Keys.TAB)
    else:
        raise AssertionError("the row's Show button is not reachable with Tab")
    active.send_keys(Keys.ENTER)
    b.wait_text("detail-title", f"Message {page2[10]}")
    b.wait("the focus on the detail", lambda: b.driver.switch_to.active_element.get_attribute("id") == "detail-title")
    b.click("detail-delete")
    b.wait("the dialog", lambda: b.by_id("confirm").get_attribute("open") is not None)
    b.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    b.wait("the dialog closed", lambda: b.by_id("confirm").get_attribute("open") is None)
    assert r.admin("GET", f"/admin/queue/messages/{page2[10]}")[0] == 200

    b.click("detail-close")
    b.click("pending-first")
    run.shot("console-paging")


def scenario_xss(run):
    """Markup in a body, a header and a listing is shown as text and runs nothing."""
    b, r, t = run.b, run.relay, run.target
    t.stop()
    body = b"<img src=x onerror=alert(1)>"
    action = '"><script>'
    r.webhook(body, soap_action=action)
    r.webhook(b"<Envelope/>", soap_action="<img src=x onerror=alert(2)>")
    run.signed_in()
    ids = run.wait_pending("two pending messages", lambda ids: len(ids) == 2 and ids)
    cells = b.driver.execute_script(
        f"return [...document.querySelectorAll('#pending-table tr[data-id=\"{ids[0]}\"] td')].map(td => td.textContent)")
    assert action in cells, cells
    run.click_row("pending-table", ids[0], "Show message")
    b.wait_text("detail-title", f"Message {ids[0]}")
    b.wait_text("detail-body", lambda s: s == body.decode())
    assert action in b.text("detail-headers")
    b.click("body-hex")
    b.wait_text("detail-body", "3c 69 6d 67 20 73 72 63")
    b.click("body-text")
    b.wait_text("detail-body", lambda s: s == body.decode())
    run.refresh()
    run.see("breaker-state", "open")
    run.shot("console-markup-as-text")

    assert b.alert_text() is None, f"a dialog opened: {b.alert_text()!r}"
    injected = b.driver.execute_script("""
        return {
          images: [...document.images].map(i => i.getAttribute('src')).filter(s => s !== 'icon.svg'),
          scripts: [...document.scripts].map(s => s.getAttribute('src')),
          handlers: [...document.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
        }""")
    assert injected == {"images": [], "scripts": ["console.js"], "handlers": 0}, injected
    # Trusted Types back the rule up: markup from a string is refused by the browser itself.
    assert b.violations() == [], b.violations()
    refused = b.driver.execute_script(
        "try { document.body.insertAdjacentHTML('beforeend', '<b>x</b>'); return 'allowed'; }"
        " catch (e) { return e.name; }")
    assert refused == "TypeError", refused
    assert [v.split()[0] for v in b.violations()] == ["require-trusted-types-for"], b.violations()
    b.driver.execute_script("window.__violations = []")
    b.drain_logs()
    b.console_lines = [line for line in b.console_lines if "TrustedHTML" not in line["message"]]


def scenario_phone(run):
    """A phone-sized window: nothing wider than the screen, rows as labelled blocks."""
    b, r, t = run.b, run.relay, run.target
    t.stop()
    for i in range(3):
        r.webhook(f"<Envelope><Body>{i}</Body></Envelope>".encode(), soap_action=f"urn:phone#{i}")
    run.signed_in()
    run.wait_pending("three pending messages", lambda ids: len(ids) == 3)
    run.refresh()
    run.see("breaker-state", "open")
    width = b.driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    assert width[0] <= width[1], f"the page is {width[0]} px wide in a {width[1]} px window"
    # Looked up and read in one go: the table is redrawn by every refresh.
    display = b.driver.execute_script(
        "const td = document.querySelector('#pending-table tbody td');"
        " return td && getComputedStyle(td).display")
    assert display == "grid", display
    run.shot("console-phone")


def scenario_overview(run):
    """A relay's morning in a few readings, for the picture in the README: deliveries, an order
    the target refuses for good, the target gone, the breaker open, a message parked."""
    b, r, t = run.b, run.relay, run.target
    t.reject = b"malformed"
    run.signed_in()
    b.driver.find_element(By.CSS_SELECTOR, "#interval option[value='2']").click()
    readings = [0]

    def next_reading():
        n = readings[0] + 1
        b.wait(f"reading {n}", lambda: b.driver.execute_script(
            "return Number(document.documentElement.dataset.readings || 0)") >= n, timeout=10)
        readings[0] = n

    def orders(first, n, action="urn:orders#Create"):
        for i in range(first, first + n):
            r.webhook(f"<Envelope><Body><Order id='{i}'/></Body></Envelope>".encode(), soap_action=action)

    for burst in (6, 11, 4):
        orders(100 + len(t.posts()), burst)
        wait_until("the burst delivered", lambda: r.stats()["pending"] == 0)
        next_reading()
    r.webhook(b"<Envelope><Body><Order id='malformed'/></Body></Envelope>", soap_action="urn:orders#Create")
    wait_until("the refused order among the dead letters", lambda: r.stats()["dead"] == 1)
    orders(200, 5, "urn:orders#Cancel")
    wait_until("the burst delivered", lambda: r.stats()["pending"] == 0)
    next_reading()
    t.stop()
    orders(300, 3)
    wait_until("the breaker open", lambda: r.stats()["circuit_state"] == "open")
    next_reading()
    orders(400, 4, "urn:orders#Update")
    next_reading()
    orders(500, 2, "urn:orders#Cancel")
    pending = wait_until("eight pending", lambda: (lambda ids: len(ids) == 9 and ids)(
        [m["id"] for m in r.admin("GET", "/admin/queue/messages")[1]]))
    assert r.admin("POST", f"/admin/queue/messages/{pending[-1]}/deadletter")[0] == 200
    next_reading()
    run.see("dead-count", "2 dead letters")
    run.see("breaker-state", "open")
    b.driver.execute_script("window.scrollTo(0, 0)")
    run.shot("console-overview")


def scenario_proxy(run):
    """Behind a TLS-terminating proxy, below a path prefix: the page finds the API beside itself
    and runs as a secure context."""
    b, r, t = run.b, run.relay, run.target
    proxy = TLSProxy(r.workdir, r.admin_port)
    run.origins.append(proxy.origin + "/ops/")
    try:
        t.stop()
        r.webhook(b"<Envelope><Body>via proxy</Body></Envelope>", soap_action="urn:proxy")
        b.open(proxy.console)
        b.sign_in()
        b.wait("the console", lambda: b.visible("pending-count"))
        run.see("pending-count", "1 message")
        assert b.driver.execute_script("return window.isSecureContext") is True
        b.click("pause")
        run.see("delivery-state", "paused")
        b.click("resume")
        run.see("delivery-state", "running")
        b.drain_logs()
        api = [q["url"] for q in b.requests if "/admin/" in q["url"]]
        assert api and all(u.startswith(proxy.origin + "/ops/admin/") for u in api), api
    except BaseException:
        print("---- nginx log ----\n" + proxy.log(), file=sys.stderr)
        raise
    finally:
        proxy.stop()


SCENARIOS = {
    "serve": (scenario_serve, {}),
    "login": (scenario_login, {}),
    "flow": (scenario_flow, {}),
    "actions": (scenario_actions, {}),
    "xss": (scenario_xss, {}),
    "phone": (scenario_phone, {"width": 390, "height": 844, "phone": True}),
    "overview": (scenario_overview, {}, {"DEAD_LETTER_STATUSES": "400"}),
    "proxy": (scenario_proxy, {"insecure_certs": True}),
}


def main():
    name, binary, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    scenario, size, env = (SCENARIOS[name] + ({},))[:3]
    with tempfile.TemporaryDirectory(prefix=f"console-{name}-") as workdir:
        target = Target()
        relay = Relay(binary, workdir, target.url, env)
        browser = None
        try:
            browser = Browser(workdir, **size)
            run = Run(target, relay, browser, shots)
            scenario(run)
            assert browser.alert_text() is None, f"a dialog is open: {browser.alert_text()!r}"
            assert browser.violations() == [], browser.violations()
            errors = browser.script_errors()
            assert errors == [], errors
            for q in browser.requests:
                if q["url"].startswith(("http:", "https:", "ws:", "wss:")):
                    assert q["url"].startswith(tuple(run.origins)), f"a request to another host: {q['url']}"
        except BaseException:
            traceback.print_exc()
            print("---- relay log ----\n" + relay.log(), file=sys.stderr)
            sys.exit(1)
        finally:
            if browser:
                browser.close()
            relay.stop()
            target.stop()
    print(f"console {name}: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
