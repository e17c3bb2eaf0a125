# Three real relays on one PostgreSQL queue (a primary and two synchronous standbys), in a
# network namespace of the test's own, under load from numbered senders, while faults strike:
# kill -9 of the drain's holder, SIGSTOP of the holder beyond the lease, a partition between the
# holder and PostgreSQL (once while a delivery of the holder hangs at the target), a crash of the
# primary with promotion of the standby that has the most WAL, the loss of one standby. Checks
# that every message answered 202 is delivered, each sender's first deliveries in order, never
# two deliveries in flight, the drain changing hands at most once per fault (a holder woken after
# its lease passed delivers nothing; one cut off ends its exchange in flight before the lease
# passes), duplicates only around a fault and at most one per hand-over, intake on the other
# relays during a holder's loss, and no 202 without a commit; prints the hand-over gaps,
# duplicates and intake gaps.
#   relays_faults_test.py <quillet binary>
# Runs as root (namespaces, nftables, the postgres user); everything it makes goes at the end.
import http.client
import http.server
import json
import os
import random
import select
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PG_BIN = "/usr/lib/postgresql/15/bin"
LEASE = 2.0  # seconds; DRAIN_LEASE of the relays
DEADLINE = 240  # seconds for the whole run, set-up and checks included
SENDERS = 9
TOKEN = "faults-admin-token"


def log(*args):
    print(f"[{time.strftime('%H:%M:%S')}]", *args, flush=True)


def run(cmd, check=True, timeout=60, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stdout}")
    return r


# ---- the outer process: the namespace and the clean-up --------------------------------------


def outer(binary):
    for tool in ("ip", "nft", f"{PG_BIN}/postgres", f"{PG_BIN}/pg_basebackup"):
        if not shutil.which(tool) and not os.path.exists(tool):
            sys.exit(f"FAIL: {tool} is missing (scripts/install-deps installs it)")
    if os.geteuid() != 0:
        sys.exit("FAIL: the fault test needs root (network namespaces, nftables, the postgres user)")
    ns = f"quillet-faults-{os.getpid()}"
    work = tempfile.mkdtemp(prefix="quillet-faults.")
    os.chmod(work, 0o755)  # the postgres user reaches its data directories through it
    status = 1
    try:
        run(["ip", "netns", "add", ns])
        run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"])
        inner = subprocess.run(
            ["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside", binary, work],
            timeout=DEADLINE + 30,
        )
        status = inner.returncode
    except subprocess.TimeoutExpired:
        print("FAIL: the fault test ran out of time", flush=True)
    finally:
        # Whatever is left in the namespace (servers, relays) goes with it.
        pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


# ---- PostgreSQL: a primary and standbys ----------------------------------------------------


class Node:
    def __init__(self, work, name, port):
        self.name, self.port = name, port
        self.data = os.path.join(work, name)
        self.logfile = os.path.join(work, "logs", name + ".log")
        # Beside the data, not in it: a copy of the data must not carry another server's socket lock.
        self.sockets = os.path.join(work, "logs")

    def pg(self, *args, check=True):
        return run(["runuser", "-u", "postgres", "--", *args], check=check)

    def conf(self, text):
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write(text)

    def start(self):
        r = self.pg(f"{PG_BIN}/pg_ctl", "-D", self.data, "-l", self.logfile, "-w", "-t", "30", "start", check=False)
        if r.returncode != 0:
            with open(self.logfile) as f:
                raise RuntimeError(f"{self.name} did not start: {r.stdout}\n{''.join(f.readlines()[-10:])}")

    def crash(self):
        self.pg(f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop", check=False)

    def sql(self, q, db="postgres"):
        try:
            r = run(["runuser", "-u", "postgres", "--", f"{PG_BIN}/psql", "-h", "127.0.0.1", "-p", str(self.port),
                     "-d", db, "-XAtq", "-c", q], check=False, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout.strip() if r.returncode == 0 else None


def init_primary(work, port):
    n = Node(work, "pg0", port)
    os.makedirs(n.data)
    shutil.chown(n.data, "postgres", "postgres")
    n.pg(f"{PG_BIN}/initdb", "-D", n.data, "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync")
    with open(os.path.join(n.data, "pg_hba.conf"), "a") as f:
        f.write("host all all 127.0.0.0/8 trust\nhost replication all 127.0.0.0/8 trust\n")
    n.conf(
        f"listen_addresses = '*'\nport = {port}\nunix_socket_directories = '{n.sockets}'\n"
        "wal_level = replica\nmax_wal_senders = 10\nmax_connections = 100\n"
        "synchronous_commit = on\n"
        "wal_sender_timeout = 5s\nwal_receiver_status_interval = 1s\n"
    )
    n.start()
    n.sql("CREATE DATABASE quillet")
    return n


def make_standby(work, primary, name, port, slot_name):
    n = Node(work, slot_name, port)
    shutil.rmtree(n.data, ignore_errors=True)
    os.makedirs(n.data, mode=0o700)
    shutil.chown(n.data, "postgres", "postgres")
    n.pg(f"{PG_BIN}/pg_basebackup", "-h", "127.0.0.1", "-p", str(primary.port), "-D", n.data, "-X", "stream", "-R", "-c", "fast")
    n.conf(
        f"port = {port}\nunix_socket_directories = '{n.sockets}'\n"
        f"primary_conninfo = 'host=127.0.0.1 port={primary.port} application_name={name}'\n"
        "synchronous_standby_names = ''\n"
    )
    n.start()
    n.standby_name = name
    return n


# ---- the recording target --------------------------------------------------------------------


class Target:
    """Records every delivery with the time it arrived and the relay that made it (each relay
    posts to a path of its own), and measures overlapping deliveries. Told to, it holds one
    relay's deliveries without an answer until that relay ends the exchange or HANG seconds
    pass; a held exchange is in flight for as long as its connection stays open."""

    HANG = 3 * LEASE

    def __init__(self):
        self.lock = threading.Lock()
        self.deliveries = []  # (time, body)
        self.exchanges = []  # (start, end, relay, body)
        self.notices = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.hang_relay = None
        self.hanging = threading.Event()  # a delivery of hang_relay is being held
        self.ended_by_relay = []  # (relay, seconds held) of held exchanges the relay gave up
        target = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                began = time.monotonic()
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
                notice = body.startswith("<?xml")
                relay = int(self.path.rsplit("/", 1)[1]) if self.path.startswith("/sink/") else -1
                with target.lock:
                    if not notice:
                        target.in_flight += 1
                        target.max_in_flight = max(target.max_in_flight, target.in_flight)
                    hang = not notice and relay == target.hang_relay
                given_up = False
                if hang:
                    target.hanging.set()
                    # The relay sends nothing more on this connection before an answer: the
                    # socket becomes readable only when the relay closes it.
                    readable, _, _ = select.select([self.connection], [], [], Target.HANG)
                    given_up = bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
                    if given_up:
                        with target.lock:
                            target.ended_by_relay.append((relay, time.monotonic() - began))
                else:
                    # A moment in flight, so that an overlap has room to show.
                    time.sleep(0.001)
                with target.lock:
                    if notice:
                        target.notices += 1
                    else:
                        target.in_flight -= 1
                        now = time.monotonic()
                        target.deliveries.append((now, body))
                        target.exchanges.append((began, now, relay, body))
                if given_up:
                    self.close_connection = True
                    return
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a relay killed in the middle of an exchange

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


# ---- relays ---------------------------------------------------------------------------------


class RelayProc:
    def __init__(self, binary, work, index, db_ports, target_port):
        self.binary, self.index = binary, index
        # Each relay reaches the databases at an address of its own, which a partition cuts.
        self.db_addr = f"127.0.0.{11 + index}"
        hosts = ",".join(f"{self.db_addr}:{p}" for p in db_ports)
        self.webhook, self.admin, self.metrics = 18000 + 10 * index, 18001 + 10 * index, 18002 + 10 * index
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TLS_ENABLED": "false",
            "WEBHOOK_ADDR": f"127.0.0.1:{self.webhook}",
            "ADMIN_ADDR": f"127.0.0.1:{self.admin}",
            "METRICS_ADDR": f"127.0.0.1:{self.metrics}",
            "ADMIN_TOKEN": TOKEN,
            "FORWARD_TARGET": f"http://127.0.0.1:{target_port}/sink/{index}",
            "DATABASE_URL": f"postgresql://postgres@{hosts}/quillet?target_session_attrs=read-write&connect_timeout=2",
            "DRAIN_LEASE": f"{int(LEASE)}s",
            "DRAIN_INTERVAL": "20ms",
            "CIRCUIT_FAILURE_THRESHOLD": "1000000",
            "QUILLET_STATS_REFRESH_INTERVAL": "200ms",
        }
        self.logpath = os.path.join(work, f"relay{index}.log")
        self.proc = None

    def start(self):
        self.out = open(self.logpath, "a")
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=self.out, stderr=subprocess.STDOUT)

    def alive(self):
        return self.proc and self.proc.poll() is None

    def leader(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics}/metrics", timeout=1) as r:
                for line in r.read().decode().splitlines():
                    if line.startswith("quillet_drain_leader "):
                        return float(line.split()[1]) == 1
        except Exception:
            return None
        return None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


# ---- senders --------------------------------------------------------------------------------


class Senders:
    """Numbered senders: each sends its messages one at a time and waits for a 202; sender k
    sends to relay k mod 3, and to the next relay after a failure, as clients spread over the
    relays behind a load balancer."""

    def __init__(self, relays):
        self.relays = relays
        self.lock = threading.Lock()
        self.acked = []  # (sender, seq, time, relay)
        self.statuses = []  # (time, relay, status or None)
        self.retried = set()  # (sender, seq) that were answered otherwise before a 202
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.loop, args=(k,), daemon=True) for k in range(SENDERS)]

    def start(self):
        for t in self.threads:
            t.start()

    def loop(self, k):
        seq, r = 0, k % len(self.relays)
        conns = {}
        avoid = [0.0] * len(self.relays)  # a relay that failed is left alone for a second
        while not self.stop.is_set():
            seq += 1
            body = f"{k}:{seq}"
            while not self.stop.is_set():
                if time.monotonic() < avoid[r] and any(time.monotonic() >= a for a in avoid):
                    r = (r + 1) % len(self.relays)
                    continue
                relay = self.relays[r]
                status = None
                try:
                    c = conns.get(r)
                    if c is None:
                        c = conns[r] = http.client.HTTPConnection("127.0.0.1", relay.webhook, timeout=1.5)
                    c.request("POST", "/webhook", body=body, headers={"Content-Type": "text/xml"})
                    resp = c.getresponse()
                    resp.read()
                    status = resp.status
                except Exception:
                    conns.pop(r, None)
                now = time.monotonic()
                with self.lock:
                    self.statuses.append((now, r, status))
                    if status == 202:
                        self.acked.append((k, seq, now, r))
                    else:
                        self.retried.add((k, seq))
                if status == 202:
                    home = k % len(self.relays)
                    if time.monotonic() >= avoid[home]:
                        r = home
                    break
                avoid[r] = time.monotonic() + 1.0
                r = (r + 1) % len(self.relays)
                time.sleep(0.02)
            time.sleep(0.015)


# ---- the network partition -----------------------------------------------------------------


def partition(relay, db_ports, on):
    if on:
        ports = ", ".join(str(p) for p in db_ports)
        rules = (
            "table inet quillet_faults {\n"
            "  chain output { type filter hook output priority 0;\n"
            f"    ip daddr {relay.db_addr} tcp dport {{ {ports} }} drop\n"
            f"    ip saddr {relay.db_addr} tcp sport {{ {ports} }} drop\n"
            "  }\n}\n"
        )
        run(["nft", "-f", "-"], input=rules)
    else:
        run(["nft", "delete", "table", "inet", "quillet_faults"], check=False)


# ---- the run --------------------------------------------------------------------------------


def inside(binary, work):
    started = time.monotonic()
    deadline = started + DEADLINE
    ports = [15432, 15433, 15434, 15435]
    os.makedirs(os.path.join(work, "logs"))
    shutil.chown(os.path.join(work, "logs"), "postgres", "postgres")
    primary = init_primary(work, ports[0])
    standbys = [make_standby(work, primary, "s1", ports[1], "pg1"), make_standby(work, primary, "s2", ports[2], "pg2")]
    nodes = {"primary": primary, "standbys": standbys}
    spare_port = ports[3]

    # Synchronous once both standbys are there: a commit before would wait for them.
    primary.sql("ALTER SYSTEM SET synchronous_standby_names = 'ANY 1 (s1, s2)'")
    primary.sql("SELECT pg_reload_conf()")

    def sync_ok():
        return primary.sql("SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')") == "2"

    wait(sync_ok, 20, "both standbys synchronous")
    log("PostgreSQL: a primary and two synchronous standbys (ANY 1 (s1, s2))")

    target = Target()
    relays = [RelayProc(binary, work, i, ports, target.port) for i in range(3)]
    RELAYS.extend(relays)
    for r in relays:
        r.start()
    wait(lambda: sum(1 for r in relays if r.leader()) == 1 and all(r.leader() is not None for r in relays), 30,
         "three relays with one holder")
    senders = Senders(relays)
    senders.start()
    time.sleep(2)

    faults = []  # (name, start, end)
    resumed = []  # (relay, time of SIGCONT, index of the fault): a holder woken after its lease

    def holder():
        for _ in range(100):
            hs = [r for r in relays if r.alive() and r.leader()]
            if len(hs) == 1:
                return hs[0]
            time.sleep(0.05)
        raise AssertionError("no single holder of the drain")

    def settle():
        wait(lambda: sum(1 for r in relays if r.alive() and r.leader()) == 1, 15, "a single holder again")
        time.sleep(1.0)

    def kill_holder():
        h = holder()
        t0 = time.monotonic()
        h.kill()
        # Another relay takes over before the killed one comes back, which would win at once.
        wait(lambda: any(r.alive() and r.leader() for r in relays if r is not h), 15, "another holder")
        h.start()
        settle()
        faults.append(("kill -9 of the holder", t0, time.monotonic()))

    def stop_holder():
        h = holder()
        t0 = time.monotonic()
        os.kill(h.proc.pid, signal.SIGSTOP)
        time.sleep(LEASE + 1.5)
        resumed.append((h.index, time.monotonic(), len(faults)))
        os.kill(h.proc.pid, signal.SIGCONT)
        settle()
        faults.append(("SIGSTOP of the holder", t0, time.monotonic()))

    def partition_holder(hung=False):
        h = holder()
        t0 = time.monotonic()
        if hung:
            # Cut off in the middle of an exchange: the holder must end it before its lease
            # can pass, or the next holder's deliveries overlap it.
            target.hanging.clear()
            target.hang_relay = h.index
            wait(target.hanging.is_set, 10, "a delivery of the holder held by the target")
        partition(h, ports, True)
        time.sleep(LEASE + 2.0)
        target.hang_relay = None
        partition(h, ports, False)
        settle()
        faults.append(("partition holder <-> PostgreSQL" + (" mid-delivery" if hung else ""), t0, time.monotonic()))

    def partition_holder_mid_delivery():
        partition_holder(hung=True)

    def fail_over():
        nonlocal primary, spare_port
        old = nodes["primary"]
        t0 = time.monotonic()
        old.crash()
        # Promote the standby that has received the most WAL, as Patroni does.
        lsns = []
        for s in nodes["standbys"]:
            lsn = s.sql("SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), '0/0')")
            lsns.append((float(lsn) if lsn else -1, s))
        lsns.sort(key=lambda x: x[0], reverse=True)
        new, other = lsns[0][1], lsns[1][1]
        new.pg(f"{PG_BIN}/pg_ctl", "-D", new.data, "-w", "promote")
        new.sql(f"ALTER SYSTEM SET synchronous_standby_names = 'ANY 1 ({other.standby_name})'")
        new.sql("SELECT pg_reload_conf()")
        other.sql(f"ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port={new.port} "
                  f"application_name={other.standby_name}'")
        other.sql("SELECT pg_reload_conf()")
        promoted = time.monotonic()
        # The old primary comes back as a standby of the new one, made afresh.
        name = "s1" if other.standby_name == "s2" else "s2"
        old_port = old.port
        rebuilt = make_standby(work, new, name, old_port, old.name)
        new.sql(f"ALTER SYSTEM SET synchronous_standby_names = 'ANY 1 ({other.standby_name}, {name})'")
        new.sql("SELECT pg_reload_conf()")
        primary = new
        nodes["primary"], nodes["standbys"] = new, [other, rebuilt]
        wait(lambda: new.sql("SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')") == "2",
             30, "two synchronous standbys of the new primary")
        settle()
        faults.append((f"primary crash, {new.standby_name} promoted after {promoted - t0:.2f}s", t0, time.monotonic()))

    def lose_standby():
        s = random.choice(nodes["standbys"])
        t0 = time.monotonic()
        s.crash()
        time.sleep(2.0)
        s.start()
        wait(lambda: nodes["primary"].sql(
            "SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum')") == "2", 30,
             "the standby back")
        faults.append((f"loss of standby {s.standby_name}", t0, time.monotonic()))

    plan = [kill_holder, stop_holder, partition_holder, lose_standby, fail_over,
            kill_holder, stop_holder, partition_holder_mid_delivery, lose_standby, fail_over]
    for f in plan:
        if time.monotonic() > deadline - 60:
            raise AssertionError("out of time before the faults were all made")
        log("fault:", f.__name__)
        f()
    time.sleep(1)
    senders.stop.set()
    for t in senders.threads:
        t.join(10)

    with senders.lock:
        acked = list(senders.acked)
        statuses = list(senders.statuses)
        retried = set(senders.retried)
    want = {f"{k}:{s}" for k, s, _, _ in acked}
    wait(lambda: want <= {b for _, b in target.deliveries}, max(10, deadline - time.monotonic() - 5),
         "every message answered 202 delivered")
    time.sleep(1)
    for r in relays:
        r.kill()
    return check(target, acked, statuses, retried, faults, resumed, relays)


def wait(cond, timeout, what):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if cond():
            return
        time.sleep(0.05)
    if not cond():
        raise AssertionError(f"timed out waiting for {what}")


def check(target, acked, statuses, retried, faults, resumed, relays):
    failures = []
    with target.lock:
        deliveries = list(target.deliveries)
        exchanges = sorted(target.exchanges)
        max_in_flight = target.max_in_flight
        ended_by_relay = list(target.ended_by_relay)
    first = {}
    seen = {}
    dups = []
    for t, body in deliveries:
        seen[body] = seen.get(body, 0) + 1
        if body in first:
            dups.append((t, body))
        else:
            first[body] = t
    want = {f"{k}:{s}" for k, s, _, _ in acked}
    lost = sorted(want - set(first))
    if lost:
        failures.append(f"{len(lost)} messages answered 202 never delivered: {lost[:10]}")
    # Each sender's first deliveries in order.
    last = {}
    for body, t in sorted(first.items(), key=lambda x: x[1]):
        k, s = map(int, body.split(":"))
        if s <= last.get(k, 0):
            failures.append(f"sender {k}: message {s} first delivered after {last[k]}")
        last[k] = max(last.get(k, 0), s)
    if max_in_flight > 1:
        failures.append(f"{max_in_flight} deliveries were in flight at once")

    def around(t):
        return any(start - 0.5 <= t <= end + 5 for _, start, end in faults)

    # A message whose 202 came on a retry may have been queued twice (an answer lost with its
    # connection, an unknown COMMIT): that is the sender's duplicate, not the drain's.
    drain_dups = [(t, b) for t, b in dups if tuple(map(int, b.split(":"))) not in retried]
    for t, b in drain_dups:
        if not around(t):
            failures.append(f"duplicate of {b} far from any fault")
    # Each duplicate belongs to the last fault that began before it.
    per_fault = [0] * len(faults)
    for t, _ in drain_dups:
        began = [i for i, (_, start, _) in enumerate(faults) if start - 0.5 <= t]
        if began:
            per_fault[began[-1]] += 1
    # One at most for a fault that hands the drain over (the delivery in flight when the holder
    # went), none for the loss of a standby, which hands nothing over.
    for (name, _, _), nd in zip(faults, per_fault):
        allowed = 0 if name.startswith("loss of standby") else 1
        if nd > allowed:
            failures.append(f"'{name}': {nd} duplicates from the drain (at most {allowed})")
    # The drain changes hands at most once per fault, and only around one: a holder that goes on
    # delivering once another has begun (woken after its lease passed, cut off and still
    # sending) shows as the drain passing back and forth between two relays.
    per_fault_switches = [[] for _ in faults]
    for a, b in zip(exchanges, exchanges[1:]):
        if a[2] == b[2]:
            continue
        t, step = b[0], f"{a[2]}>{b[2]}"
        began = [i for i, (_, start, _) in enumerate(faults) if start - 0.5 <= t]
        if not around(t) or not began:
            failures.append(f"the drain passed from relay {a[2]} to relay {b[2]} far from any fault")
            continue
        per_fault_switches[began[-1]].append(step)
    for (name, _, _), steps in zip(faults, per_fault_switches):
        if len(steps) > 1:
            failures.append(f"'{name}': the drain changed hands {len(steps)} times ({' '.join(steps)}): "
                            "two relays delivered in one hand-over")
    # A holder woken after its lease passed delivers nothing: it stopped on its own before the
    # lease could pass, and its exchange in flight ended with it.
    for relay, woke, i in resumed:
        _, _, end = faults[i]
        late = [(t, body) for t, _, r, body in exchanges if r == relay and woke <= t <= end]
        if late:
            failures.append(f"relay {relay}, woken {LEASE + 1.5:.1f}s after SIGSTOP, delivered {len(late)} "
                            f"messages (the first, {late[0][1]}, {late[0][0] - woke:.3f}s after SIGCONT)")
    # The exchange held through the partition was ended by its relay, before the lease passed.
    if not ended_by_relay:
        failures.append("the holder cut off in the middle of a delivery did not end it "
                        f"(the target gave up after {Target.HANG:.0f}s)")
    for relay, held in ended_by_relay:
        if held >= LEASE:
            failures.append(f"relay {relay} ended its exchange in flight only after {held:.3f}s (lease {LEASE}s)")
    # Hand-overs: a holder's loss hands the drain over once, a failover once.
    handovers = sum(1 for name, _, _ in faults if "standby " not in name or "promoted" in name)
    if len(drain_dups) > handovers:
        failures.append(f"{len(drain_dups)} duplicates from the drain for {handovers} hand-overs")

    log(f"{len(acked)} messages answered 202, {len(deliveries)} deliveries, {len(first)} distinct, "
        f"{target.notices} notifications; at most {max_in_flight} delivery in flight")
    print("fault                                        | hand-over gap | intake gap | 202s during | 500s | dups | relays")
    ok_other = True
    for (name, start, end), nd, steps in zip(faults, per_fault, per_fault_switches):
        times = [t for t, _ in deliveries if start - 0.2 <= t <= end + 0.2]
        gap = max((b - a for a, b in zip(times, times[1:])), default=float("nan"))
        acks = sorted(t for _, _, t, _ in acked if start - 0.2 <= t <= end + 0.2)
        igap = max((b - a for a, b in zip(acks, acks[1:])), default=float("nan"))
        during = sum(1 for _, _, t, _ in acked if start <= t <= end)
        fivehundreds = sum(1 for t, _, st in statuses if start <= t <= end and st == 500)
        print(f"{name:44s} | {gap:10.3f} s | {igap:8.3f} s | {during:11d} | {fivehundreds:4d} | {nd:4d} | "
              f"{' '.join(steps) or '-'}")
        if "holder" in name and during == 0:
            ok_other = False
            failures.append(f"no webhook was taken during '{name}'")
    print("held exchanges ended by the relay after: " + (", ".join(f"{h:.3f}s" for _, h in ended_by_relay) or "none"))
    print(f"duplicates from the drain: {len(drain_dups)} {[b for _, b in drain_dups][:20]}; "
          f"sender retries that were queued twice: {len(dups) - len(drain_dups)}")
    bad = [st for _, _, st in statuses if st not in (202, 500, 503, None)]
    if bad:
        failures.append(f"answers other than 202, 500 or no answer: {sorted(set(bad))}")
    for f in failures:
        print("FAIL:", f, flush=True)
    if not failures:
        log("PASS")
    if failures:
        show_logs(relays)
    return 1 if failures else 0


RELAYS = []  # every relay started, for the logs of a run that failed


def show_logs(relays):
    """What each relay said about the drain (the lease, the breaker, failures) and its last lines."""
    for r in relays:
        try:
            with open(r.logpath) as fh:
                lines = fh.readlines()
        except OSError:
            continue
        drain = [line for line in lines
                 if ('"level":"INFO"' not in line or "drain lease" in line) and "failed to enqueue" not in line]
        print(f"--- {r.logpath}: the drain's lease and every warning and error (last 40)")
        print("".join(drain[-40:]), end="")
        print(f"--- {r.logpath} (last lines)")
        print("".join(lines[-10:]), flush=True)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        try:
            sys.exit(inside(sys.argv[2], sys.argv[3]))
        except Exception as e:
            print("FAIL:", e, flush=True)
            show_logs(RELAYS)
            sys.exit(1)
    outer(sys.argv[1])
