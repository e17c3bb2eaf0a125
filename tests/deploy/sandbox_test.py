# Checks that the relay lives within the sandbox of its systemd unit, which no test here can run
# under systemd itself: the relay runs under strace as an unprivileged user, takes webhooks (one
# refused with a notification to the target), scrapes and health checks, and stops on SIGTERM;
# every system call it made must pass the unit's SystemCallFilter, every socket must be of
# RestrictAddressFamilies, it may write only in its state and logs directories, and it may open
# only the devices PrivateDevices leaves.
#   sandbox_test.py <quillet binary> <quillet.service>
import os
import re
import shutil
import subprocess
import sys
import tempfile

from deploy_support import SKIP, Relay, Target, wait_until

PRIVATE_DEVICES = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}


def unit_settings(path):
    settings = {}
    for raw in open(path):
        line = raw.strip()
        if not line or line[0] in "#;[":
            continue
        key, _, value = line.partition("=")
        settings.setdefault(key, []).append(value)
    return settings


def syscall_group(name, cache={}):
    """The system calls of a systemd filter group, nested groups expanded."""
    if name not in cache:
        out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name], check=True,
                             capture_output=True, text=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            item = line.strip()
            if not item or item.startswith("#"):
                continue
            calls |= syscall_group(item) if item.startswith("@") else {item}
        cache[name] = calls
    return cache[name]


def allowed_syscalls(filters):
    """What a list of SystemCallFilter= assignments lets through, in systemd's order of reading."""
    if not filters or filters[0].startswith("~"):
        raise AssertionError("the unit must define an allow list first: SystemCallFilter=@system-service")
    allowed = set()
    for value in filters:
        deny = value.startswith("~")
        items = value.lstrip("~").split()
        calls = set().union(*(syscall_group(i) if i.startswith("@") else {i} for i in items))
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def calls(trace):
    """(name, arguments, result) of every system call in an strace -f log, split calls joined."""
    pending = {}
    line_re = re.compile(r"^(\d+)\s+(.*)$")
    for raw in open(trace, errors="replace"):
        m = line_re.match(raw.rstrip("\n"))
        if not m:
            continue
        pid, text = m.groups()
        if text.endswith("<unfinished ...>"):
            pending[pid] = text[: -len("<unfinished ...>")]
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)$", text)
        if resumed:
            text = pending.pop(pid, "") + resumed.group(1)
        call = re.match(r"(\w+)\((.*)\)\s+= (.*)$", text)
        if call:
            yield call.groups()


def main():
    binary, unit = sys.argv[1], sys.argv[2]
    settings = unit_settings(unit)
    allowed = allowed_syscalls(settings["SystemCallFilter"])
    families = set(" ".join(settings["RestrictAddressFamilies"]).split())
    if settings.get("PrivateDevices") != ["yes"]:
        raise AssertionError("the unit should set PrivateDevices=yes")

    if shutil.which("strace") is None:
        raise AssertionError("strace missing: scripts/install-deps")
    if subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        print("strace cannot trace here (ptrace not permitted); skipping")
        return SKIP

    work = tempfile.mkdtemp(prefix="quillet-sandbox.")
    os.chmod(work, 0o755)
    state, logs = os.path.join(work, "state"), os.path.join(work, "logs")
    os.mkdir(state, 0o700)
    os.mkdir(logs, 0o700)
    trace = os.path.join(work, "trace")
    prefix = ["strace", "-f", "-qq", "-s", "256", "-o", trace]
    if os.geteuid() == 0:
        # Like DynamicUser=: no root, so no capability and no root-only code path.
        prefix += ["-u", "nobody"]
        for d in (work, state, logs):
            shutil.chown(d, "nobody", "nogroup")
    target = Target()
    relay = None
    try:
        relay = Relay(binary, work, target.url, prefix=prefix, extra_env={
            "DEBUG_LOG_DIR": os.path.join(logs, "capture"),
            "MAX_BODY_SIZE": "1024",
        })
        for _ in range(3):
            assert relay.webhook() == 202
        assert relay.webhook(method="PUT") == 402
        # A body over MAX_BODY_SIZE, chunked so that it is read first: 413, and the relay sends an
        # error notification to the target through its HTTP client.
        assert relay.webhook(body=b"x" * 2000, chunked=True) == 413
        wait_until("the error notification at the target",
                   lambda: any(b"body too large" in body for _, _, body in target.requests))
        assert relay.get(relay.metrics_port, "/metrics", {"Accept-Encoding": "gzip"})[0] == 200
        assert relay.get(relay.admin_port, "/ready")[0] == 200
        assert relay.get(relay.webhook_port, "/health")[0] == 200
        status = relay.stop()
        relay = None
        assert status == 0, f"relay exited with {status} under strace"
    finally:
        if relay is not None:
            relay.stop()
        target.close()

    used, sockets, writes, devices = set(), set(), set(), set()
    for name, args, result in calls(trace):
        used.add(name)
        if name in ("socket", "socketpair"):
            fam = re.match(r"(AF_\w+)", args)
            if fam:
                sockets.add(fam.group(1))
        path = re.match(r'(?:AT_FDCWD, |\d+<[^>]*>, |-?\d+, )?"([^"]*)"', args)
        if not path:
            continue
        p = path.group(1)
        if p.startswith("/dev/"):
            devices.add(p)
        if result.startswith("-1"):
            continue  # failed: wrote nothing (mkdir -p meets its existing parents)
        writing = name in ("mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat", "renameat2",
                           "rmdir", "creat", "truncate")
        if name in ("open", "openat"):
            writing = re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", args) is not None
        if writing and not p.startswith("/dev/"):
            writes.add(p)

    problems = []
    denied = sorted(used - allowed)
    if denied:
        problems.append(f"system calls outside the unit's SystemCallFilter: {denied}")
    if sockets - families:
        problems.append(f"socket families outside RestrictAddressFamilies: {sorted(sockets - families)}")
    outside = sorted(p for p in writes if not (p.startswith(state + "/") or p.startswith(logs + "/")))
    if outside:
        problems.append(f"writes outside the state and logs directories: {outside}")
    if devices - PRIVATE_DEVICES:
        problems.append(f"devices that PrivateDevices hides: {sorted(devices - PRIVATE_DEVICES)}")
    for needed in ("prlimit64", "bind", "listen", "fdatasync", "connect"):
        if needed not in used:
            problems.append(f"the trace lacks {needed}: the run did not exercise the relay")
    if problems:
        print("\n".join(problems))
        print(f"trace kept in {trace}")
        return 1
    print(f"{len(used)} system calls, all in the filter; socket families {sorted(sockets)}; "
          f"{len(writes)} paths written, all under state and logs")
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
