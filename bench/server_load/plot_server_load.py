#!/usr/bin/env python3
"""Plots the per-second figures of bench_server_load --csv: the server's
resident memory, the honest clients' delivery times, and the CPU the server
and the bench took.

    plot_server_load.py figures.csv docs/server-load.png ["title"]
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt


def column(rows, name):
    return [float(r[name]) if float(r[name]) >= 0 else float("nan") for r in rows]


def main(source, target, title):
    with open(source, newline="") as f:
        rows = list(csv.DictReader(f))
    seconds = [int(r["second"]) for r in rows]
    figure, (memory, latency, cpu) = plt.subplots(
        3, 1, sharex=True, figsize=(8, 7), gridspec_kw={"height_ratios": [2, 3, 2]}
    )
    memory.plot(seconds, column(rows, "rss_mb"), color="tab:blue")
    memory.set_ylabel("server RSS (MB)")
    memory.set_ylim(0, max(column(rows, "rss_mb")) * 1.3)
    latency.plot(seconds, column(rows, "lobby_p99_ms"), label="lobby p99")
    latency.plot(seconds, column(rows, "direct_p99_ms"), label="direct p99")
    latency.plot(seconds, column(rows, "lobby_p50_ms"), label="lobby p50", linestyle=":")
    latency.axhline(50, color="grey", linestyle="--", linewidth=1, label="50 ms")
    latency.set_ylabel("delivery per second (ms)")
    latency.set_ylim(bottom=0)
    latency.legend(loc="upper right", fontsize="small", ncol=2)
    cpu.plot(seconds, column(rows, "server_cpu"), label="server")
    cpu.plot(seconds, column(rows, "bench_cpu"), label="bench (all clients)")
    cpu.set_ylabel("CPU s/s")
    cpu.set_ylim(0, 1.2)
    cpu.set_xlabel("seconds (warm-up below 0)")
    cpu.legend(loc="upper right", fontsize="small", ncol=2)
    for axes in (memory, latency, cpu):
        axes.axvline(0, color="grey", linewidth=0.8)
        axes.grid(alpha=0.3)
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(target, dpi=100)


if __name__ == "__main__":
    main(
        sys.argv[1],
        sys.argv[2],
        sys.argv[3]
        if len(sys.argv) > 3
        else "halvern-server: 1,000 clients, churn, 200 lobby + 100 direct msg/s, 5 attackers",
    )
