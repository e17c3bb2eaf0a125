# Evaluates every query of the Grafana dashboard against a real Prometheus that scrapes a real
# relay which has taken a few webhooks: no query may fail, every query of the intake, listener,
# queue, circuit and process panels must return data, and every quillet series the relay exposes
# has a panel. The same Prometheus loads the alerting rules, whose every rule must evaluate
# without error against the relay's real series.
#   dashboard_test.py <quillet binary> <quillet.json> <quillet.rules.yml>
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from deploy_support import LOOPBACK, Relay, Target, free_port, wait_until

# Panels whose series exist as soon as the relay has taken webhooks (forwarding and dead-letter
# panels fill only once those happen).
MUST_HAVE_DATA = [
    "Webhooks received by outcome",
    "Relay up",
    "Webhooks the store could not take",
    "Listeners",
    "Queue depth",
    "Queue bytes",
    "Oldest pending message age",
    "Circuit breaker state",
    "Delivery paused",
    "Memory",
    "File descriptors",
    "CPU",
]
SCRAPE_INTERVAL = 1  # seconds
# What Grafana puts in for its interval variables with this scrape interval and a 1s step:
# $__rate_interval is max($__interval + scrape interval, 4 * scrape interval).
GRAFANA_INTERVALS = {"__rate_interval": "4s", "__interval": "1s", "__range": "30s"}


class Prometheus:
    def __init__(self, workdir, relay, rules):
        self.port = free_port()
        self.url = f"http://{LOOPBACK}:{self.port}"
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: {SCRAPE_INTERVAL}s
  evaluation_interval: {SCRAPE_INTERVAL}s
rule_files:
  - {rules}
scrape_configs:
  - job_name: quillet
    static_configs:
      - targets: ["{LOOPBACK}:{relay.metrics_port}"]
""")
        self.log_path = os.path.join(workdir, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={workdir}/data",
                 f"--web.listen-address={LOOPBACK}:{self.port}", "--log.level=warn"],
                stdout=log, stderr=subprocess.STDOUT)
        wait_until("Prometheus to be ready", self._ready)

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited: {open(self.log_path).read()[-3000:]}")
        try:
            with urllib.request.urlopen(f"{self.url}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        try:
            with urllib.request.urlopen(f"{self.url}/api/v1/{path}?{query}", timeout=10) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:
            body = json.load(e)
        if body.get("status") != "success":
            raise AssertionError(f"{path} {params}: {body.get('errorType')}: {body.get('error')}")
        return body["data"]

    def instant(self, expr):
        return self.api("query", query=expr)["result"]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def panels_of(dashboard):
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def grafana_regex_escape(value):
    # What Grafana's Prometheus data source does to a variable value used inside =~ "...".
    return re.sub(r"([\\$^*{}\[\]'+?.()|])", r"\\\\\1", value)


def substitute(expr, variables):
    def one(m):
        name = m.group(1) or m.group(2)
        if name not in variables:
            raise AssertionError(f"unknown variable ${name} in {expr!r}")
        return variables[name]

    return re.sub(r"\$\{(\w+)\}|\$(\w+)", one, expr)


def resolve_variables(dashboard, prom):
    """The values of the query variables as Grafana would find them, in dashboard order."""
    values = dict(GRAFANA_INTERVALS)
    for var in dashboard["templating"]["list"]:
        if var["type"] == "datasource":
            assert var["query"] == "prometheus", var
            continue
        assert var["type"] == "query", var
        q = var["query"]["query"] if isinstance(var["query"], dict) else var["query"]
        m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", q.strip())
        assert m, f"variable {var['name']}: unsupported query {q!r}"
        selector, label = substitute(m.group(1), values), m.group(2)
        found = prom.api(f"label/{label}/values", **{"match[]": selector})
        assert found, f"variable {var['name']}: {q} found nothing"
        assert len(found) == 1, f"variable {var['name']}: expected the one relay, got {found}"
        values[var["name"]] = grafana_regex_escape(found[0]) if var.get("multi") or var.get(
            "includeAll") else found[0]
    return values


def check_structure(dashboard):
    ids = [p["id"] for p in panels_of(dashboard)]
    assert len(ids) == len(set(ids)), f"panel ids repeat: {ids}"
    titles = [p["title"] for p in panels_of(dashboard)]
    for title in MUST_HAVE_DATA:
        assert title in titles, f"no panel titled {title!r}"
    for p in panels_of(dashboard):
        if p["type"] == "row":
            continue
        assert p["datasource"] == {"type": "prometheus", "uid": "${datasource}"}, p["title"]
        assert p.get("targets"), f"panel {p['title']!r} has no query"
        refs = [t["refId"] for t in p["targets"]]
        assert len(refs) == len(set(refs)), f"panel {p['title']!r}: refIds repeat"


def main():
    binary, dashboard_path, rules = sys.argv[1:4]
    with open(dashboard_path) as f:
        dashboard = json.load(f)
    check_structure(dashboard)

    work = tempfile.mkdtemp(prefix="quillet-dashboard.")
    target = Target()
    relay = prom = None
    try:
        relay = Relay(binary, work, target.url)
        started = time.time()
        prom = Prometheus(work, relay, rules)
        # Webhooks in two rounds with scrapes before, between and after, so that Prometheus sees
        # the counters (and, with a working forward worker, the forward histogram) rise.
        wait_until("a first scrape", lambda: prom.instant('up{job="quillet"} == 1'))
        accepted = 'quillet_received_total{job="quillet", status="accepted"}'
        for _ in range(3):
            assert relay.webhook() == 202
        assert relay.webhook(method="PUT") == 402
        wait_until("a scrape of the first round", lambda: prom.instant(f"{accepted} == 3"))
        for _ in range(2):
            assert relay.webhook() == 202
        assert relay.webhook(content_type=None) == 402
        assert relay.request(relay.webhook_port, "POST", "/elsewhere", b"<a/>", {"Content-Type": "text/xml"})[0] == 402
        # Enough scrapes after the webhooks for rates over a few samples.
        wait_until("three scrapes of the second round", lambda: prom.instant(
            f"count_over_time(({accepted} == 5)[1m:{SCRAPE_INTERVAL}s]) >= 3"), timeout=30)

        variables = resolve_variables(dashboard, prom)
        end = time.time()
        start = max(started, end - 30)
        results = {}
        for panel in panels_of(dashboard):
            for t in panel.get("targets", []):
                expr = substitute(t["expr"], variables)
                data = prom.api("query_range", query=expr, start=f"{start:.3f}", end=f"{end:.3f}",
                                step=f"{SCRAPE_INTERVAL}s")
                series = data["result"]
                has_values = any(not math.isnan(float(v)) for s in series for _, v in s["values"])
                results.setdefault(panel["title"], []).append((t["refId"], len(series), has_values, series))
                print(f"{panel['title']} [{t['refId']}]: {len(series)} series{'' if has_values else ', no values'}")

        missing = [title for title in MUST_HAVE_DATA if not all(has for _, _, has, _ in results[title])]
        assert not missing, f"panels without data: {missing}"
        outcomes = {s["metric"].get("status") for _, _, _, series in results["Webhooks received by outcome"]
                    for s in series}
        assert {"accepted", "rejected_validation", "rejected_path"} <= outcomes, f"intake outcomes: {outcomes}"
        # Each of the three listeners, up at the end of the range.
        listeners = {s["metric"].get("listener"): float(s["values"][-1][1])
                     for _, _, _, series in results["Listeners"] for s in series}
        assert listeners == {"webhook": 1, "admin": 1, "metrics": 1}, f"listeners: {listeners}"

        # Every quillet series the relay has exposed so far is shown by some panel (a histogram's
        # _sum and _count by its _bucket).
        exprs = [t["expr"] for panel in panels_of(dashboard) for t in panel.get("targets", [])]
        names = prom.api("label/__name__/values", **{"match[]": '{job="quillet"}'})
        unshown = []
        for name in (n for n in names if n.startswith("quillet_")):
            bucket = re.sub(r"_(sum|count)$", "_bucket", name)
            shown_as = bucket if bucket in names else name
            if not any(re.search(rf"\b{re.escape(shown_as)}\b", e) for e in exprs):
                unshown.append(name)
        assert not unshown, f"metrics without a panel: {unshown}"

        # The rules have been evaluated against the relay's series, every one without error.
        def evaluated():
            rules_ = [r for g in prom.api("rules")["groups"] for r in g["rules"]]
            return rules_ if rules_ and all(r.get("lastEvaluation", "").startswith("20") for r in rules_) else None

        loaded = wait_until("the rules to be evaluated", evaluated)
        broken = [(r["name"], r.get("lastError")) for r in loaded if r["health"] != "ok"]
        assert not broken, f"rules failing on real series: {broken}"
        firing = [a["labels"]["alertname"] for a in prom.api("alerts")["alerts"]]
        assert not firing, f"alerts on a healthy relay: {firing}"

        status = relay.stop()
        relay = None
        assert status == 0, f"relay exited with {status}"
    finally:
        if relay is not None:
            relay.stop()
        if prom is not None:
            prom.stop()
        target.close()
    shutil.rmtree(work)
    print(f"{sum(len(v) for v in results.values())} queries of {len(results)} panels evaluated; "
          f"{len(loaded)} rules healthy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
