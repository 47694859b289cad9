#!/usr/bin/env python3
"""Plots the lines that bench_server_load --summary appended, one run per
client count: the median second's p99 delivery time (missing where nothing
was delivered in most seconds), the CPU taken and the server's largest RSS
against the number of clients, with the 100 ms line.

    plot_client_curve.py summary.csv docs/server-clients.png ["title"]
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt


def delivery(row, name):
    value = float(row[name])
    return value if value > 0 else float("nan")


def main(source, target, title):
    with open(source, newline="") as f:
        rows = sorted(csv.DictReader(f), key=lambda r: int(r["clients"]))
    clients = [int(r["clients"]) for r in rows]
    figure, (latency, cpu, memory) = plt.subplots(
        3, 1, sharex=True, figsize=(8, 8), gridspec_kw={"height_ratios": [3, 2, 2]}
    )
    latency.plot(clients, [delivery(r, "lobby_p99_median_ms") for r in rows], "o-", label="lobby p99")
    latency.plot(clients, [delivery(r, "direct_p99_median_ms") for r in rows], "s-", label="direct p99")
    latency.axhline(100, color="tab:red", linestyle="--", linewidth=1, label="100 ms")
    latency.set_ylabel("p99 delivery, median second (ms)")
    latency.set_yscale("log")
    latency.legend(loc="upper left")
    latency.set_title(title)
    cpu.plot(clients, [float(r["server_cpu"]) for r in rows], "o-", label="server")
    cpu.plot(clients, [float(r["bench_cpu"]) for r in rows], "s-", label="bench")
    cpu.set_ylabel("CPU-s/s")
    cpu.legend(loc="upper left")
    memory.plot(clients, [float(r["rss_max_mb"]) for r in rows], "o-", color="tab:blue")
    memory.set_ylabel("server RSS, max (MB)")
    memory.set_yscale("log")
    memory.set_xlabel("stable honest clients")
    figure.tight_layout()
    figure.savefig(target, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "halvern-server by client count")
