#!/usr/bin/python3
"""HTTP benchmark: rynweb against nginx on the same machine and fixture.

Serves 1 KiB and 1 MiB files with rynweb (--threads none and full) and with
nginx (one worker, and one worker per server core up to 7), drives each with
wrk over loopback, servers and clients pinned to separate cores, and prints
a table of ratios against the targets. Started by bench/http/run.sh, which
installs the tools and builds rynweb first.

The same file is also the small load clients that wrk cannot be: the TLS
handshake client and the idle keep-alive client (sub-commands, run pinned
to the client cores).
"""

import argparse
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

SMALL = "1k.bin"
LARGE = "1m.bin"


# ---------------------------------------------------------------------------
# Helpers


def log(text):
    print(text, file=sys.stderr, flush=True)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pid):
    """Resident memory of a process and of its children, in KiB."""
    total = 0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def stop_process(proc, sig=signal.SIGTERM, seconds=15):
    """Stops one process that this script started, by its pid."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def cpu_list(cores):
    return ",".join(str(c) for c in cores)


# ---------------------------------------------------------------------------
# Servers


class Rynweb:
    def __init__(self, binary, root, threads, cores, tls=None):
        self.name = f"rynweb {threads}"
        args = ["taskset", "-c", cpu_list(cores), binary, "--root", root, "--port", "0",
                "--threads", threads, "--timeout", "600"]
        if tls:
            args += ["--cert", tls[0], "--key", tls[1]]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        selector = selectors.DefaultSelector()
        selector.register(self.proc.stdout, selectors.EVENT_READ)
        line = self.proc.stdout.readline() if selector.select(timeout=30) else ""
        selector.close()
        m = re.search(r"https?://[^ ]+:(\d+)/", line)
        if not m:
            stop_process(self.proc, signal.SIGKILL)
            raise RuntimeError(f"rynweb did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(m.group(1))
        self.pid = self.proc.pid
        self.scheme = "https" if tls else "http"

    def stop(self):
        code = stop_process(self.proc)
        if code != 0:
            log(f"bench: {self.name} ended with status {code}: {self.proc.stderr.read().strip()}")


class Nginx:
    def __init__(self, scratch, root, workers, cores, tls):
        self.name = f"nginx {workers} worker{'s' if workers > 1 else ''}"
        self.port = free_port()
        self.tls_port = free_port()
        prefix = os.path.join(scratch, f"nginx-{workers}")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        conf = os.path.join(prefix, "nginx.conf")
        user = ""
        if os.geteuid() == 0:
            import grp
            import pwd
            user = f"user {pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name};"
        # Logging off and keep-alive without a request limit, as rynweb runs.
        with open(conf, "w") as f:
            f.write(f"""{user}
worker_processes {workers};
worker_rlimit_nofile 30000;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 600;
  keepalive_requests 100000000;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  types {{ application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{self.port} backlog=4096;
    listen 127.0.0.1:{self.tls_port} ssl backlog=4096;
    ssl_certificate {tls[0]};
    ssl_certificate_key {tls[1]};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {root};
  }}
}}
""")
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(cores), "nginx", "-p", prefix, "-c", conf,
                                      "-e", os.path.join(prefix, "logs", "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if not wait_for_port(self.port) or not wait_for_port(self.tls_port):
            stop_process(self.proc, signal.SIGKILL)
            raise RuntimeError(f"nginx did not start: {self.proc.stderr.read()!r}")
        self.pid = self.proc.pid

    def stop(self):
        # The master stops its workers on SIGTERM.
        stop_process(self.proc)


# ---------------------------------------------------------------------------
# Clients

UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}
SIZES = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def wrk(url, connections, duration, cores, close=False):
    """One wrk run; returns requests/s, bytes/s, p99 latency (s), errors."""
    threads = max(1, min(len(cores), connections))
    args = ["taskset", "-c", cpu_list(cores), "wrk", "-t", str(threads), "-c", str(connections),
            "-d", f"{duration}s", "--timeout", "5s", "--latency"]
    if close:
        args += ["-H", "Connection: close"]
    args.append(url)
    out = subprocess.run(args, capture_output=True, text=True, timeout=duration + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)) if "Requests/sec" in out else 0.0
    m = re.search(r"requests in ([\d.]+)(\w+), ([\d.]+)(\w+) read", out)
    bps = float(m.group(3)) * SIZES[m.group(4)] / (float(m.group(1)) * UNITS[m.group(2)]) if m else 0.0
    m = re.search(r"^\s+99%\s+([\d.]+)(\w+)", out, re.M)
    p99 = float(m.group(1)) * UNITS[m.group(2)] if m else None
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        # A closing server's end of stream counts as a read error in wrk.
        errors += int(m.group(1)) + int(m.group(3)) + int(m.group(4)) + (0 if close else int(m.group(2)))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return {"rps": rps, "bps": bps, "p99": p99, "errors": errors}


def handshakes(port, version, duration, cores):
    """New TLS handshakes per second from one client process per core."""
    procs = [subprocess.Popen(["taskset", "-c", str(c), sys.executable, __file__, "handshake-client",
                               str(port), version, str(duration)], stdout=subprocess.PIPE, text=True)
             for c in cores]
    total, failed = 0, 0
    for p in procs:
        out, _ = p.communicate(timeout=duration + 60)
        done, errors = (int(x) for x in out.split())
        total += done
        failed += errors
    return {"rps": total / duration, "errors": failed}


def handshake_client(port, version, duration, threads=16):
    """Full handshakes (no session offered) from several threads at once: a
    single one would mostly wait for acknowledgements of the server's
    flights rather than load the server."""
    import threading

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    v = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    context.minimum_version = context.maximum_version = v
    expected = "TLSv1.3" if version == "1.3" else "TLSv1.2"
    counts = []
    deadline = time.monotonic() + duration

    def loop():
        done = errors = 0
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                    with context.wrap_socket(raw) as tls:
                        if tls.version() == expected:
                            done += 1
                        else:
                            errors += 1
            except OSError:
                errors += 1
        counts.append((done, errors))

    workers = [threading.Thread(target=loop) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(sum(c[0] for c in counts), sum(c[1] for c in counts))


def idle_client(port, count, seconds):
    """Opens `count` connections, sends one request on each, reads each
    response and keeps the connections open; prints how many are held, then
    holds them until standard input closes (or `seconds` pass)."""
    raise_descriptor_limit()
    request = f"GET /{SMALL} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    socks, pending, done, errors = [], {}, [], 0
    deadline = time.monotonic() + seconds
    opened = 0
    while (opened < count or pending) and time.monotonic() < deadline:
        # Connect in batches so the listen queue is never flooded.
        while opened < count and len(pending) < 200:
            opened += 1
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(request)
                s.setblocking(False)
            except OSError:
                errors += 1
                continue
            socks.append(s)
            pending[s] = b""
            selector.register(s, selectors.EVENT_READ)
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                errors += 1
                selector.unregister(s)
                del pending[s]
                continue
            pending[s] += data
            head, sep, body = pending[s].partition(b"\r\n\r\n")
            m = re.search(rb"content-length:\s*(\d+)", head, re.I)
            if sep and m and len(body) >= int(m.group(1)):
                if head.startswith(b"HTTP/1.1 200"):
                    done.append(s)
                else:
                    errors += 1
                selector.unregister(s)
                del pending[s]
    # Held: answered and still open (no end of stream waiting).
    time.sleep(0.5)
    held = 0
    for s in done:
        try:
            held += 0 if s.recv(1, socket.MSG_PEEK) == b"" else 1
        except BlockingIOError:
            held += 1
        except OSError:
            pass
    print(held, count - held, flush=True)
    # Hold until told to go.
    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    sel.select(timeout=max(1.0, deadline - time.monotonic()))
    for s in socks:
        s.close()


def idle_memory(server, count, cores, seconds=60):
    """Resident KiB per idle keep-alive connection held by the server."""
    urlopen_once(server.port)
    before = rss_kib(server.pid)
    client = subprocess.Popen(["taskset", "-c", cpu_list(cores), sys.executable, __file__, "idle-client",
                               str(server.port), str(count), str(seconds)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = client.stdout.readline()
    time.sleep(0.5)  # let the server settle after the last response
    after = rss_kib(server.pid)
    client.stdin.close()
    client.wait(timeout=seconds + 30)
    held, errors = (int(x) for x in line.split()) if line else (0, count)
    return {"per_conn": (after - before) / held if held else None, "held": held, "errors": errors, "count": count}


def urlopen_once(port):
    """One request, so that what the first request sets up is not counted."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"GET /{SMALL} HTTP/1.0\r\n\r\n".encode())
            while s.recv(65536):
                pass
    except OSError:
        pass


# ---------------------------------------------------------------------------
# The run


def make_fixture(scratch):
    www = os.path.join(scratch, "www")
    os.makedirs(www, exist_ok=True)
    for name, size in ((SMALL, 1024), (LARGE, 1024 * 1024)):
        path = os.path.join(www, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                f.write(os.urandom(size))
    cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
    if not os.path.exists(key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "30",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
    os.chmod(scratch, 0o755)
    for path in (www, os.path.join(www, SMALL), os.path.join(www, LARGE), cert, key):
        os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
    return www, (cert, key)


def split_cores():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        sys.exit("bench: needs at least two cores")
    servers = cores[:min(7, len(cores) // 2)]
    clients = cores[len(servers):]
    return servers, clients


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rynweb", required=True, help="the rynweb program")
    parser.add_argument("--scratch", required=True, help="scratch folder")
    parser.add_argument("--duration", type=int, default=5, help="seconds per measured case")
    parser.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections to hold")
    args = parser.parse_args()
    args.scratch = os.path.abspath(args.scratch)
    args.rynweb = os.path.abspath(args.rynweb)

    raise_descriptor_limit()
    os.makedirs(args.scratch, exist_ok=True)
    www, tls = make_fixture(args.scratch)
    server_cores, client_cores = split_cores()
    one = server_cores[:1]
    workers = len(server_cores)
    d = args.duration
    log(f"bench: servers on cores {cpu_list(server_cores)}, wrk on {cpu_list(client_cores)}, {d} s per case")

    results = {}  # (case, server name) -> measurement

    def measure(server, cores):
        base = f"{server.scheme if hasattr(server, 'scheme') else 'http'}://127.0.0.1:{server.port}/"
        wrk(base + SMALL, 64, 1, cores)  # warm-up
        results[("small-ka", server.name)] = wrk(base + SMALL, 64, d, cores)
        results[("small-close", server.name)] = wrk(base + SMALL, 64, d, cores, close=True)
        results[("large-ka", server.name)] = wrk(base + LARGE, 16, d, cores)

    def run(make, body):
        server = make()
        log(f"bench: {server.name} on port {server.port}")
        try:
            body(server)
        finally:
            server.stop()

    def rynweb_none(server):
        measure(server, client_cores)
        results[("c1024", server.name)] = wrk(f"http://127.0.0.1:{server.port}/{SMALL}", 1024, d, client_cores)
        results[("idle", server.name)] = idle_memory(server, args.idle, client_cores)

    def nginx_one(server):
        measure(server, client_cores)
        tls_url = f"https://127.0.0.1:{server.tls_port}/{SMALL}"
        results[("tls-ka", server.name)] = wrk(tls_url, 64, d, client_cores)
        for v in ("1.3", "1.2"):
            results[(f"hs{v}", server.name)] = handshakes(server.tls_port, v, d, client_cores)
        results[("idle", server.name)] = idle_memory(server, args.idle, client_cores)

    def rynweb_tls(server):
        results[("tls-ka", server.name)] = wrk(f"https://127.0.0.1:{server.port}/{SMALL}", 64, d, client_cores)
        for v in ("1.3", "1.2"):
            results[(f"hs{v}", server.name)] = handshakes(server.port, v, d, client_cores)

    steps = [
        (lambda: Rynweb(args.rynweb, www, "none", one), rynweb_none),
        (lambda: Rynweb(args.rynweb, www, "none", one, tls), rynweb_tls),
        (lambda: Rynweb(args.rynweb, www, "full", server_cores), lambda s: measure(s, client_cores)),
        (lambda: Nginx(args.scratch, www, 1, one, tls), nginx_one),
        (lambda: Nginx(args.scratch, www, workers, server_cores, tls), lambda s: measure(s, client_cores)),
    ]
    for make, body in steps:
        try:
            run(make, body)
        except Exception as e:  # one failing server leaves the others' figures
            log(f"bench: step failed: {e}")

    report(results, workers, d)


def report(results, workers, duration):
    n1 = "nginx 1 worker"
    nn = f"nginx {workers} worker{'s' if workers > 1 else ''}"

    def get(case, name, field="rps"):
        r = results.get((case, name))
        return None if r is None else r.get(field)

    def fmt(value, unit):
        if value is None:
            return "-"
        if unit == "B/s":
            return f"{value / 1024 ** 2:.1f} MiB/s"
        if unit == "s":
            return f"{value * 1000:.2f} ms"
        if unit == "KiB":
            return f"{value:.1f} KiB"
        return f"{value:,.0f}/s"

    # case, label, rynweb, peer, field, unit, target (comparison, figure)
    rows = [
        ("small-ka", "1 KiB GET keep-alive, 64 conn", "rynweb none", n1, "rps", "r", (">=", 1.0)),
        ("small-close", "1 KiB GET Connection: close, 64 conn", "rynweb none", n1, "rps", "r", (">=", 1.0)),
        ("small-ka", "1 KiB GET keep-alive, 64 conn", "rynweb full", nn, "rps", "r", (">=", 1.0)),
        ("small-close", "1 KiB GET Connection: close, 64 conn", "rynweb full", nn, "rps", "r", (">=", 0.8)),
        ("large-ka", "1 MiB GET keep-alive, 16 conn", "rynweb none", n1, "bps", "B/s", (">=", 0.9)),
        ("large-ka", "1 MiB GET keep-alive, 16 conn", "rynweb full", nn, "bps", "B/s", None),
        ("hs1.3", "TLS 1.3 new handshakes", "rynweb none", n1, "rps", "r", (">=", 0.9)),
        ("hs1.2", "TLS 1.2 new handshakes", "rynweb none", n1, "rps", "r", (">=", 0.9)),
        ("tls-ka", "1 KiB GET over TLS keep-alive, 64 conn", "rynweb none", n1, "rps", "r", (">=", 0.9)),
        ("small-ka", "p99 latency, 1 KiB keep-alive, 64 conn", "rynweb none", n1, "p99", "s", ("<=", 1.5)),
        ("c1024", "1024 conn against 64 (own figure)", "rynweb none", None, "rps", "r", (">=", 0.8)),
        ("idle", "idle keep-alive connection, resident", "rynweb none", n1, "per_conn", "KiB", ("<=", 32.0)),
    ]
    lines = []
    header = f"{'case':42} {'rynweb':12} {'peer':16} {'rynweb value':>14} {'peer value':>14} {'ratio':>6} {'target':>8}  met"
    lines.append(header)
    lines.append("-" * len(header))
    summaries = []
    for case, label, ryn, peer, field, unit, target in rows:
        ryn_name = ryn
        value = get(case, ryn_name, field)
        errors = get(case, ryn_name, "errors") or 0
        if case == "c1024":
            peer_value = get("small-ka", ryn_name)
            peer_label = "itself at 64"
        else:
            peer_value = get(case, peer, field) if peer else None
            peer_label = peer
        ratio = None
        if case == "idle":
            ratio = None
            met = None if value is None else (value <= target[1] and get("idle", ryn_name, "errors") == 0)
        elif value is not None and peer_value:
            ratio = value / peer_value
            met = ratio >= target[1] if target and target[0] == ">=" else (ratio <= target[1] if target else None)
        else:
            met = None
        tgt = "-" if not target else (f"<= {target[1]:g} KiB" if case == "idle" else f"{target[0]} {target[1]:.1f}x")
        lines.append(f"{label:42} {ryn:12} {peer_label or '-':16} {fmt(value, unit):>14} {fmt(peer_value, unit):>14} "
                     f"{('%.2f' % ratio) if ratio is not None else '-':>6} {tgt:>8}  "
                     f"{'-' if met is None else ('yes' if met else 'NO')}")
        if case == "idle":
            r = results.get(("idle", ryn_name))
            held = f"held {r['held']} of {r['count']} ({r['errors']} failed)" if r else "not measured"
            p = results.get(("idle", peer_label))
            peer_held = f" ({p['held']} held)" if p else ""
            summaries.append(f"{label}: {ryn} {held}, {fmt(value, unit)} each against {peer_label} "
                             f"{fmt(peer_value, unit)}{peer_held} (target <= 32 KiB each, 10,000 held with no error).")
        else:
            what = {"p99": "99th percentile latency", "bps": "throughput"}.get(field, "rate")
            s = f"{label}: {ryn} {what} {fmt(value, unit)}"
            if peer_value is not None:
                s += f" against {peer_label} {fmt(peer_value, unit)}"
            if ratio is not None:
                s += f", {ratio:.2f}x"
            if target:
                s += f" (target {target[0]} {target[1]:.1f}x"
                if case == "small-ka" and ryn == "rynweb none" and field == "rps":
                    s += "; first step >= 0.7x"
                s += ")"
            if errors:
                s += f"; {errors} errors"
            summaries.append(s + ".")
    print()
    print(f"HTTP benchmark, {duration} s per case, wrk and servers on separate cores")
    print("\n".join(lines))
    print()
    for s in summaries:
        print("- " + s)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "handshake-client":
        handshake_client(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "idle-client":
        idle_client(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    else:
        main()
