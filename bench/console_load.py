# How long the operator console takes to load and draw its first reading with a large backlog:
#   /usr/bin/python3 bench/console_load.py build/quillet [PENDING] [LOADS]
# Starts the relay with delivery paused, queues PENDING webhooks (10,000), then loads the page
# LOADS times (20) in headless Chromium, signed in, and prints the browser's own timings.
import http.client
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from console_support import TOKEN, Browser, Relay, Target, wait_until  # noqa: E402

MEASURE = """
  const nav = performance.getEntriesByType('navigation')[0];
  const first = performance.getEntriesByName('quillet-console-first-reading')[0];
  const api = performance.getEntriesByType('resource').filter(r => r.name.includes('/admin/'));
  return {
    html: nav.responseEnd - nav.startTime,
    dom: nav.domContentLoadedEventEnd - nav.startTime,
    load: nav.loadEventEnd - nav.startTime,
    reading: first ? first.startTime : null,
    api: api.map(r => [r.name.replace(location.origin, ''), Math.round(r.duration * 10) / 10,
                       r.encodedBodySize]),
  };
"""


def main():
    binary = sys.argv[1]
    pending = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    with tempfile.TemporaryDirectory(prefix="console-load-") as workdir:
        target = Target()
        relay = Relay(binary, workdir, target.url)
        browser = None
        try:
            assert relay.admin("POST", "/admin/delivery/pause")[0] == 200
            conn = http.client.HTTPConnection("127.0.0.1", relay.webhook_port, timeout=30)
            for i in range(pending):
                conn.request("POST", "/webhook", body=f"<Envelope><Body><Order id='{i}'/></Body></Envelope>",
                             headers={"Content-Type": "text/xml", "SOAPAction": "urn:orders#Create"})
                resp = conn.getresponse()
                resp.read()
                assert resp.status == 202, resp.status
            conn.close()
            wait_until("the backlog", lambda: relay.stats()["pending"] == pending, timeout=60)
            browser = Browser(workdir)
            d = browser.driver
            d.get(relay.console)
            d.execute_script(f"sessionStorage.setItem('quillet.console.token', '{TOKEN}')")
            runs = []
            for _ in range(loads + 1):
                d.refresh()
                m = browser.wait("the first reading", lambda: d.execute_script(MEASURE)["reading"] and
                                 d.execute_script(MEASURE))
                shown = browser.text("pending-count")
                assert shown == f"{pending:,} messages", shown
                runs.append(m)
            cold, runs = runs[0], runs[1:]  # the first load fills the browser's cache
            print(f"{pending} pending messages, {loads} loads of the signed-in page on loopback (ms):")
            print(f"  first load, nothing cached: first reading drawn at {cold['reading']:.1f}")
            for key, label in (("html", "page received"), ("dom", "DOMContentLoaded"), ("load", "load event"),
                               ("reading", "first reading drawn")):
                values = [r[key] for r in runs]
                print(f"  {label:20} median {statistics.median(values):7.1f}  max {max(values):7.1f}")
            print("  API calls of the last load (path, ms, bytes):")
            for path, ms, size in runs[-1]["api"]:
                print(f"    {path:50} {ms:6.1f} {size:7}")
        finally:
            if browser:
                browser.close()
            relay.stop()
            target.stop()


if __name__ == "__main__":
    main()
