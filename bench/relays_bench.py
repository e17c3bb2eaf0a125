# Several relays on one PostgreSQL queue: the aggregate intake of 1, 2 and 3 relays (wrk, 1 KiB
# bodies, 64 connections per relay, delivery paused so that only intake runs), and the hand-over
# of the drain: from a kill -9 of the holder to the first delivery after it, and the longest
# pause of deliveries around a partition between the holder and PostgreSQL.
#   python3 bench/relays_bench.py <quillet binary> [seconds per intake run] [hand-overs of each kind]
# Runs as root, in a network namespace of its own (tests/faults/relays_faults_test.py's pieces).
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import relays_faults_test as f  # noqa: E402

LUA = """wrk.method = "POST"
wrk.path = "/webhook"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) accepted = 0; other = 0 end
function response(status, headers, body)
  if status == 202 then accepted = accepted + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local a, o = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("accepted"); o = o + t:get("other") end
  io.write(string.format("RESULT accepted=%d other=%d seconds=%.3f p99_ms=%.3f\\n", a, o,
    summary.duration / 1e6, latency:percentile(99) / 1000))
end
"""


def admin(relay, path):
    req = urllib.request.Request(f"http://127.0.0.1:{relay.admin}{path}", method="POST",
                                 headers={"Authorization": f"Bearer {f.TOKEN}"})
    urllib.request.urlopen(req, timeout=10).read()


def intake(relays, script, secs):
    procs = [subprocess.Popen(["wrk", "-t2", "-c64", f"-d{secs}s", "-s", script, f"http://127.0.0.1:{r.webhook}"],
                              stdout=subprocess.PIPE, text=True) for r in relays]
    total, other, p99 = 0.0, 0, 0.0
    for p in procs:
        out = p.communicate()[0]
        m = re.search(r"RESULT accepted=(\d+) other=(\d+) seconds=([\d.]+) p99_ms=([\d.]+)", out)
        total += int(m.group(1)) / float(m.group(3))
        other += int(m.group(2))
        p99 = max(p99, float(m.group(4)))
    return total, other, p99


def trickle(relays, stop):
    """One message every 5 ms, to whichever relay answers."""
    i = 0
    while not stop.is_set():
        for r in relays:
            try:
                c = http.client.HTTPConnection("127.0.0.1", r.webhook, timeout=1)
                c.request("POST", "/webhook", body=f"h{i}", headers={"Content-Type": "text/xml"})
                if c.getresponse().status == 202:
                    break
            except Exception:
                pass
        i += 1
        time.sleep(0.005)


def holder(relays):
    for _ in range(400):
        hs = [r for r in relays if r.alive() and r.leader()]
        if len(hs) == 1:
            return hs[0]
        time.sleep(0.05)
    raise RuntimeError("no single holder")


def inside(binary, work, secs, rounds):
    os.makedirs(os.path.join(work, "logs"))
    f.shutil.chown(os.path.join(work, "logs"), "postgres", "postgres")
    ports = [15432]
    primary = f.init_primary(work, ports[0])
    target = f.Target()
    script = os.path.join(work, "post.lua")
    with open(script, "w") as fh:
        fh.write(LUA)
    relays = [f.RelayProc(binary, work, i, ports, target.port) for i in range(3)]
    for r in relays:
        r.env["DRAIN_LEASE"] = "5s"
    rates = {}
    for n in (1, 2, 3):
        for r in relays[:n]:
            r.start()
        f.wait(lambda: all(r.leader() is not None for r in relays[:n]), 30, "relays up")
        admin(relays[0], "/admin/delivery/pause")
        intake(relays[:n], script, 2)  # warm-up
        rate, other, p99 = intake(relays[:n], script, secs)
        rates[n] = rate
        print(f"{n} relay(s): {rate:,.0f} webhooks/s answered 202 (other answers {other}, worst p99 {p99:.1f} ms)",
              flush=True)
        for r in relays[:n]:
            r.kill()
        primary.sql("TRUNCATE queue, queue_totals, daily_stats", db="quillet")
    for n in (2, 3):
        print(f"  {n} relays / 1 relay: {rates[n] / rates[1]:.2f}")

    # Hand-overs, with a trickle of webhooks to deliver.
    for r in relays:
        r.start()
    f.wait(lambda: all(r.leader() is not None for r in relays), 30, "relays up")
    admin(relays[0], "/admin/delivery/resume")
    stop = threading.Event()
    t = threading.Thread(target=trickle, args=(relays, stop), daemon=True)
    t.start()
    time.sleep(2)
    kills, parts = [], []
    for _ in range(rounds):
        h = holder(relays)
        t0 = time.monotonic()
        h.kill()
        f.wait(lambda: any(d > t0 for d, _ in list(target.deliveries)), 20, "a delivery after the kill")
        first = min(d for d, _ in list(target.deliveries) if d > t0)
        kills.append(first - t0)
        h.start()
        time.sleep(3)
    for _ in range(rounds):
        h = holder(relays)
        t0 = time.monotonic()
        f.partition(h, ports, True)
        time.sleep(8)
        f.partition(h, ports, False)
        times = [d for d, _ in list(target.deliveries) if d >= t0 - 0.5]
        parts.append(max(b - a for a, b in zip(times, times[1:])))
        time.sleep(3)
    stop.set()
    print("kill -9 of the holder -> first delivery after it: " + ", ".join(f"{k:.3f} s" for k in kills))
    print("partition holder <-> PostgreSQL, longest pause of deliveries: " + ", ".join(f"{p:.3f} s" for p in parts)
          + " (DRAIN_LEASE 5s)")
    for r in relays:
        r.kill()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    binary = os.path.abspath(sys.argv[1])
    secs = sys.argv[2] if len(sys.argv) > 2 else "10"
    rounds = sys.argv[3] if len(sys.argv) > 3 else "3"
    ns = f"quillet-bench-{os.getpid()}"
    work = tempfile.mkdtemp(prefix="quillet-bench.")
    os.chmod(work, 0o755)
    try:
        f.run(["ip", "netns", "add", ns])
        f.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
        rc = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside", binary,
                             work, secs, rounds]).returncode
    finally:
        for pid in f.run(["ip", "netns", "pids", ns], check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        f.run(["ip", "netns", "del", ns], check=False)
        f.shutil.rmtree(work, ignore_errors=True)
    sys.exit(rc)
