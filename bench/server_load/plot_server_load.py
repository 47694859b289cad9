#!/usr/bin/env python3
"""Plots the per-second figures of bench_server_load --csv: the server's
resident memory and the honest clients' p99 delivery times.

    plot_server_load.py figures.csv docs/server-load.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main(source, target):
    with open(source, newline="") as f:
        rows = list(csv.DictReader(f))
    seconds = [int(r["second"]) for r in rows]
    figure, (memory, latency) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.5))
    memory.plot(seconds, [float(r["rss_mb"]) for r in rows], color="tab:blue")
    memory.set_ylabel("server RSS (MB)")
    memory.set_ylim(bottom=0)
    latency.plot(seconds, [float(r["lobby_p99_ms"]) for r in rows], label="lobby p99")
    latency.plot(seconds, [float(r["direct_p99_ms"]) for r in rows], label="direct p99")
    latency.axhline(50, color="grey", linestyle="--", linewidth=1, label="50 ms")
    latency.set_ylabel("delivery (ms)")
    latency.set_ylim(bottom=0)
    latency.set_xlabel("seconds (warm-up below 0)")
    latency.legend(loc="upper right")
    for axes in (memory, latency):
        axes.axvline(0, color="grey", linewidth=0.8)
        axes.grid(alpha=0.3)
    figure.suptitle("halvern-server: 1,000 clients, churn, 200 lobby + 100 direct msg/s, 5 attackers")
    figure.tight_layout()
    figure.savefig(target, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
