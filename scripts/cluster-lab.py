#!/usr/bin/env python3
"""halvern-server as a cluster on one machine, under load, with faults.

Starts PostgreSQL, Redis, NODES halvern-server nodes and HAProxy (TCP mode,
health checks, PROXY protocol v2) on 127.0.0.1, all as this script's own
processes in a temporary folder, and runs bench_server_load through HAProxy.
During each run one fault strikes:

  kill      kill -9 one node at a third of the run, start it again at two thirds
  redis     restart Redis (it keeps nothing) at a third of the run
  postgres  restart PostgreSQL (fast shutdown) at a third of the run
  stop      kill -STOP one node at a third of the run, kill -CONT it PAUSE s later
  none      no fault: what each component spends on the traffic

and the run reports: acknowledged direct messages lost, receipts for messages
the recipient never got, lobby messages missing (live or in the history at a
client's sign-in), duplicates the clients dropped, reconnection p50/p99 and
how long the presence one client sees took to match who is signed in.
Everything started is stopped and removed on every way out.

  scripts/cluster-lab.py --build build/release            # the four runs, 1000 clients
  scripts/cluster-lab.py --build build/asan --clients 100 --seconds 30 --faults kill --check
"""

import argparse
import ctypes
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SKIPPED = 77
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


def die_with_parent():
    """Child setup: the child dies when this script does, however it ends."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def as_nobody():
    """Child setup for PostgreSQL, which refuses to run as root."""
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)
    # After the change of user, which clears the parent-death signal.
    die_with_parent()


# A node is up when it answers a WebSocket handshake within 1 s (its I/O
# thread answers while its logic thread beats): a paused node's kernel still
# takes the connection. Two failed checks (about 3 s) and its clients are
# sent to reconnect elsewhere.
WEBSOCKET_CHECK = ("GET / HTTP/1.1\r\nHost: halvern\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: aGFsdmVybi1oZWFsdGgtY2hlY2s=\r\nSec-WebSocket-Version: 13\r\n\r\n")
HEALTH_CHECK = ("  option tcp-check\n"
                f"  tcp-check send-binary {WEBSOCKET_CHECK.encode().hex()}\n"
                "  tcp-check expect string \"HTTP/1.1 101\"\n"
                "  default-server send-proxy-v2 check-send-proxy check inter 1s fall 2 rise 2 "
                "on-marked-down shutdown-sessions\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def postgres_binaries():
    versions = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"),
                      key=lambda path: int(path.parent.parent.name), reverse=True)
    return versions[0].parent if versions else None


class Lab:
    """The processes of one run: started in order, stopped in reverse."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.log_folder = folder / "logs"
        self.log_folder.mkdir()
        self.processes = {}
        self.pg_bin = postgres_binaries()
        self.pg_folder = folder / "postgres"
        self.pg_port = free_port()
        self.redis_port = free_port()
        self.haproxy_port = free_port()
        self.node_ports = {f"node{i + 1}": free_port() for i in range(args.nodes)}

    def spawn(self, name, command, setup=die_with_parent, output=None):
        """Starts `command` as `name`, its output to the log (or to `output`)."""
        log = open(self.log_folder / f"{name}.log", "ab")
        process = subprocess.Popen(command, stdout=output or log, stderr=log if output else subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, preexec_fn=setup)
        log.close()
        self.processes[name] = process
        return process

    def stop(self, name, sig=signal.SIGTERM, timeout=15):
        process = self.processes.pop(name, None)
        if process is None or process.poll() is not None:
            return
        # A stopped process hears nothing until it goes on.
        process.send_signal(signal.SIGCONT)
        process.send_signal(sig)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop_all(self):
        for name in reversed(list(self.processes)):
            self.stop(name, signal.SIGINT if name == "postgres" else signal.SIGTERM)

    # PostgreSQL: its own folder and port, reached over a Unix socket there.
    def start_postgres(self, first=False):
        if first:
            self.pg_folder.mkdir()
            if os.geteuid() == 0:
                shutil.chown(self.pg_folder, "nobody")
            setup = as_nobody if os.geteuid() == 0 else die_with_parent
            subprocess.run([self.pg_bin / "initdb", "-D", self.pg_folder / "data", "-U", "halvern", "--auth=trust",
                            "--no-sync", "-E", "UTF8"], check=True, stdout=subprocess.DEVNULL, preexec_fn=setup)
        self.spawn("postgres", [self.pg_bin / "postgres", "-D", self.pg_folder / "data", "-p", str(self.pg_port),
                                "-c", "listen_addresses=", "-c", f"unix_socket_directories={self.pg_folder}",
                                "-c", "max_connections=100",
                                # Nodes' turns that wait on each other give up in 0.1 s, not 1 s (see the README).
                                "-c", "deadlock_timeout=100ms"],
                   setup=as_nobody if os.geteuid() == 0 else die_with_parent)
        socket_path = self.pg_folder / f".s.PGSQL.{self.pg_port}"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready = subprocess.run([self.pg_bin / "pg_isready", "-q", "-h", self.pg_folder, "-p", str(self.pg_port)])
            if socket_path.exists() and ready.returncode == 0:
                break
            time.sleep(0.2)
        else:
            raise RuntimeError("PostgreSQL did not start; see " + str(self.log_folder / "postgres.log"))
        if first:
            subprocess.run([self.pg_bin / "createdb", "-h", self.pg_folder, "-p", str(self.pg_port), "-U", "halvern",
                            "halvern"], check=True)

    def start_redis(self):
        process = self.spawn("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1",
                                       "--save", "", "--appendonly", "no", "--dir", str(self.folder)])
        if not wait_for_port(self.redis_port, process):
            raise RuntimeError("Redis did not start")

    def start_node(self, name):
        process = self.spawn(name, [
            self.args.server, "--listen", f"127.0.0.1:{self.node_ports[name]}",
            "--postgres", f"host={self.pg_folder} port={self.pg_port} user=halvern dbname=halvern",
            "--redis", f"127.0.0.1:{self.redis_port}", "--node", name, "--proxy-from", "127.0.0.1",
            # A client away for a few seconds finds what it missed in the history.
            "--history", "3000", "--history-kib", "512"])
        if not wait_for_port(self.node_ports[name], process):
            raise RuntimeError(f"{name} did not start; see {self.log_folder / (name + '.log')}")

    def start_haproxy(self):
        servers = "".join(f"  server {name} 127.0.0.1:{port}\n" for name, port in self.node_ports.items())
        config = self.folder / "haproxy.cfg"
        config.write_text(
            "global\n  maxconn 5000\n  log stderr format iso local0 info\n"
            "defaults\n  log global\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
            "  timeout check 1s\n  retries 2\n  option redispatch\n"
            f"frontend clients\n  bind 127.0.0.1:{self.haproxy_port}\n  default_backend nodes\n"
            "backend nodes\n  balance leastconn\n  option log-health-checks\n" + HEALTH_CHECK + servers)
        process = self.spawn("haproxy", ["haproxy", "-db", "-f", str(config)])
        if not wait_for_port(self.haproxy_port, process):
            raise RuntimeError("HAProxy did not start")

    def start(self):
        self.start_postgres(first=True)
        self.start_redis()
        for name in self.node_ports:
            self.start_node(name)
        self.start_haproxy()


def cpu_seconds(pid):
    """User and system CPU seconds of a process and its children that it waited for."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(value) for value in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def usage(lab):
    """CPU seconds so far of each component; PostgreSQL's with its backends."""
    seconds = {name: cpu_seconds(process.pid) for name, process in lab.processes.items()
               if name not in ("bench", "postgres")}
    postgres = lab.processes.get("postgres")
    if postgres:
        pids = [postgres.pid] + [int(path.parent.name) for path in Path("/proc").glob("[0-9]*/stat")
                                 if _parent_of(path) == postgres.pid]
        seconds["postgres"] = sum(cpu_seconds(pid) for pid in pids)
    return seconds


def _parent_of(stat):
    try:
        return int(stat.read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def redis_commands(lab):
    """Calls and microseconds per command since Redis started."""
    text = subprocess.run(["redis-cli", "-p", str(lab.redis_port), "INFO", "commandstats"],
                          capture_output=True, text=True).stdout
    stats = {}
    for match in re.finditer(r"cmdstat_(\w+):calls=(\d+),usec=(\d+)", text):
        stats[match.group(1)] = {"calls": int(match.group(2)), "usec": int(match.group(3))}
    return stats


def postgres_figures(lab):
    """Commits and rows written so far, and each table's rows and bytes."""
    def query(sql):
        return subprocess.run([lab.pg_bin / "psql", "-h", lab.pg_folder, "-p", str(lab.pg_port), "-U", "halvern",
                               "-d", "halvern", "-Atc", sql], capture_output=True, text=True).stdout.split()
    database = query("SELECT xact_commit, tup_inserted, tup_deleted FROM pg_stat_database "
                     "WHERE datname = 'halvern'")
    tables = {}
    for row in query("SELECT relname || '|' || n_live_tup || '|' || pg_total_relation_size(relid) "
                     "FROM pg_stat_user_tables"):
        name, rows, size = row.split("|")
        tables[name] = {"rows": int(rows), "bytes": int(size)}
    fields = database[0].split("|") if database else ["0", "0", "0"]
    return {"commits": int(fields[0]), "inserted": int(fields[1]), "deleted": int(fields[2]), "tables": tables}


def costs(before, after, seconds):
    """What each component spent per second of traffic."""
    cpu = {name: round((after["cpu"].get(name, 0) - spent) / seconds, 3) for name, spent in before["cpu"].items()}
    redis = {name: {"per_s": round((stat["calls"] - before["redis"].get(name, {"calls": 0})["calls"]) / seconds, 1),
                    "usec_per_call": round(stat["usec"] / max(1, stat["calls"]), 2)}
             for name, stat in after["redis"].items()}
    postgres = {key: round((after["postgres"][key] - before["postgres"][key]) / seconds, 1)
                for key in ("commits", "inserted", "deleted")}
    return {"cpu_per_s": cpu, "redis": redis, "postgres_per_s": postgres, "tables": after["postgres"]["tables"]}


def snapshot(lab):
    return {"cpu": usage(lab), "redis": redis_commands(lab), "postgres": postgres_figures(lab)}


def faults(kind, seconds, pause):
    """(time after the traffic started, what to do, its description) of a run."""
    early, late = seconds / 3, 2 * seconds / 3
    if kind == "kill":
        return [(early, lambda lab: lab.stop("node2", signal.SIGKILL), "kill -9 node2"),
                (late, lambda lab: lab.start_node("node2"), "start node2")]
    if kind == "redis":
        return [(early, lambda lab: (lab.stop("redis", signal.SIGKILL), lab.start_redis()), "restart Redis")]
    if kind == "postgres":
        return [(early, lambda lab: (lab.stop("postgres", signal.SIGINT), lab.start_postgres()),
                 "restart PostgreSQL")]
    if kind == "stop":
        return [(early, lambda lab: lab.processes["node2"].send_signal(signal.SIGSTOP), "kill -STOP node2"),
                (early + pause, lambda lab: lab.processes["node2"].send_signal(signal.SIGCONT), "kill -CONT node2")]
    if kind == "none":
        return []
    raise ValueError(kind)


def convergence(seconds, since):
    """Seconds from `since` until the observer's presence matched and stayed matched; None if it never did."""
    matched_from = None
    for second, mismatch in seconds:
        if second < since:
            continue
        if mismatch == 0:
            matched_from = second if matched_from is None else matched_from
        elif mismatch > 0:
            matched_from = None
    return None if matched_from is None else max(0, matched_from - since)


def run(args, kind):
    folder = Path(tempfile.mkdtemp(prefix="halvern-cluster-lab-"))
    if os.geteuid() == 0:
        os.chmod(folder, 0o755)
    lab = Lab(args, folder)
    try:
        lab.start()
        bench = lab.spawn("bench", [args.bench, "--connect", str(lab.haproxy_port), "--clients", str(args.clients),
                                    "--seconds", str(args.seconds), "--lobby", str(args.lobby), "--direct",
                                    str(args.direct), "--settle", str(args.settle)],
                          output=subprocess.PIPE)
        lines, per_second, done = [], [], []
        started = threading.Event()

        def read():
            for raw in bench.stdout:
                line = raw.decode(errors="replace").rstrip()
                lines.append(line)
                if args.verbose:
                    print(f"  [{kind}] {line}", flush=True)
                if line == "traffic started":
                    started.set()
                match = re.match(r"t=(\d+) .*presence_mismatch (-?\d+)", line)
                if match:
                    per_second.append((int(match.group(1)), int(match.group(2))))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        while not started.wait(1):
            if bench.poll() is not None:
                raise RuntimeError("the bench ended before its traffic started: " + " | ".join(lines[-5:]))
        begin = time.monotonic()
        before = snapshot(lab) if kind == "none" else None
        for at, action, what in faults(kind, args.seconds, args.pause):
            time.sleep(max(0.0, begin + at - time.monotonic()))
            action(lab)
            done.append((round(time.monotonic() - begin, 1), what))
            print(f"  [{kind}] t={done[-1][0]} s: {what}", flush=True)
        if before:
            time.sleep(max(0.0, begin + args.seconds - 1 - time.monotonic()))
            summary_costs = costs(before, snapshot(lab), time.monotonic() - begin)
        bench.wait(args.seconds + args.settle + 300)
        reader.join(10)
        summary = next((json.loads(line[len("summary "):]) for line in lines if line.startswith("summary ")), None)
        if summary is None:
            raise RuntimeError("the bench gave no summary: " + " | ".join(lines[-5:]))
        summary["fault"] = kind
        summary["events"] = done
        # From the fault, and from the end of it (a node started or woken again).
        summary["presence_converged_s"] = [convergence(per_second, int(at)) for at, _ in done[:1] + done[1:][-1:]]
        summary["bench_status"] = bench.returncode
        if before:
            summary["costs"] = summary_costs
        return summary
    finally:
        lab.stop_all()
        if args.keep:
            print(f"  logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def passed(summary):
    return all(summary[key] == 0 for key in ("direct_lost_after_ack", "false_receipts", "lobby_missing",
                                             "direct_missing", "receipts_missing", "disconnected_at_end"))


def report(results):
    print("\n| fault | lost after ack | false receipts | lobby missing (from history) | direct missing | receipts "
          "missing | duplicates lobby/direct | reconnections | reconnect p50/p99 ms | presence matched after (fault / its end) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for s in results:
        converged = " / ".join("never" if seconds is None else f"{seconds} s"
                               for seconds in s["presence_converged_s"]) or "-"
        print(f"| {s['fault']} | {s['direct_lost_after_ack']} | {s['false_receipts']} | {s['lobby_missing']} "
              f"({s['lobby_from_history']}) | {s['direct_missing']} | {s['receipts_missing']} | "
              f"{s['lobby_duplicates']}/{s['direct_duplicates']} | {s['reconnections']} | "
              f"{s['reconnect_p50_ms']:.0f}/{s['reconnect_p99_ms']:.0f} | {converged} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="build folder with the server and the bench")
    parser.add_argument("--server", help="halvern-server program (default: in --build)")
    parser.add_argument("--bench", help="bench_server_load program (default: in --build)")
    parser.add_argument("--nodes", type=int, default=3)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--seconds", type=int, default=60, help="seconds of traffic per run")
    parser.add_argument("--settle", type=int, default=40, help="seconds after the traffic for what waits to arrive")
    parser.add_argument("--lobby", type=float, default=200, help="lobby messages per second")
    parser.add_argument("--direct", type=float, default=100, help="direct messages per second")
    parser.add_argument("--pause", type=float, default=15, help="seconds a node stays stopped (fault 'stop')")
    parser.add_argument("--faults", default="kill,redis,postgres,stop")
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--check", action="store_true", help="fail when a message was lost or a receipt false")
    parser.add_argument("--keep", action="store_true", help="keep the logs and data of each run")
    parser.add_argument("--verbose", action="store_true", help="print the bench's every line")
    args = parser.parse_args()
    build = Path(args.build)
    args.server = args.server or str(build / "server" / "halvern-server")
    args.bench = args.bench or str(build / "bench" / "server_load" / "bench_server_load")
    missing = [tool for tool in ("haproxy", "redis-server") if not shutil.which(tool, path="/usr/sbin:/usr/bin:"
                                                                                     + os.environ.get("PATH", ""))]
    if postgres_binaries() is None:
        missing.append("PostgreSQL (/usr/lib/postgresql/*/bin)")
    if missing:
        print("cluster-lab: skipped, not installed: " + ", ".join(missing))
        return SKIPPED
    os.environ["PATH"] = "/usr/sbin:" + os.environ.get("PATH", "")
    # A signal ends the script through its clean-up, not past it.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: sys.exit(128 + number))
    results = []
    for kind in args.faults.split(","):
        print(f"run '{kind}': {args.nodes} nodes, {args.clients} clients, {args.lobby:g} lobby + {args.direct:g} "
              f"direct msg/s for {args.seconds} s", flush=True)
        results.append(run(args, kind))
    report(results)
    for s in results:
        if "costs" in s:
            print(f"\nwhat the '{s['fault']}' run cost per second of traffic:\n" + json.dumps(s["costs"], indent=1))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2) + "\n")
    if args.check and not all(passed(s) for s in results):
        print("FAILED: a message was lost, a receipt was false or a client stayed away")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
