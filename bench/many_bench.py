"""many-bench: `orvane --device all write 3 CORE --verify` on N emulated
boards at once under orvane-emu, each reply delayed as a link would delay
it; for N = 1, 2, 4, 8 the wall time and the CPU time of the tool's own
processes (the layer and its workers, not the emulator) per board, set
against the modeled link time of one board's transfers.

    many_bench.py ORVANE_EMU ORVANE [--reply-delay MS] [--boards 1,2,4,8]

Run by bench/run. The tool's processes run under orvane-emu, so their CPU
time includes umockdev's preload, which turns every USB request into an
exchange over a socket with the emulator; the single-board line shows what
one board costs without the layer, for comparison.
"""
import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time


def child(out_path, command):
    """Runs command and writes its wall time and its CPU time (its own and
    its children's: the layer and every worker) to out_path."""
    start = time.monotonic()
    status = subprocess.call(command, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out_path, "w") as out:
        out.write("%d %.6f %.6f\n" % (status, wall,
                                      usage.ru_utime + usage.ru_stime))
    return status


def run(emu, orvane, boards, delay, device_args, work):
    log = os.path.join(work, "board1.log")
    out = os.path.join(work, "times")
    command = [emu, "--boards", str(boards), "--reply-delay", str(delay),
               "--board", "1", "--log", log, "--",
               sys.executable, os.path.abspath(__file__), "--child", out,
               orvane] + device_args + ["write", "3", "core.rbf", "--verify"]
    subprocess.run(command, cwd=work, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as times:
        status, wall, cpu = times.read().split()
    if int(status) != 0:
        raise SystemExit("many-bench: the write failed with status " + status)
    with open(log) as lines:
        replies = sum(1 for line in lines if " < " in line)
    return float(wall), float(cpu), replies


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("emu")
    parser.add_argument("orvane")
    parser.add_argument("--reply-delay", type=int, default=2,
                        help="milliseconds per reply (default 2)")
    parser.add_argument("--boards", default="1,2,4,8")
    args = parser.parse_args()
    counts = [int(n) for n in args.boards.split(",")]
    emu = os.path.abspath(args.emu)
    orvane = os.path.abspath(args.orvane)
    with tempfile.TemporaryDirectory() as work:
        rng = random.Random(1)
        with open(os.path.join(work, "core.rbf"), "wb") as core:
            core.write(bytes(rng.getrandbits(8) for _ in range(60000)))
        print("orvane --device all write 3 CORE --verify (a 64 KiB image), "
              "reply delay %d ms" % args.reply_delay)
        print("%-22s %7s %8s %7s %13s %11s %10s" % (
            "", "replies", "link s", "wall s", "wall / 1 board",
            "CPU ms/board", "CPU share"))
        rows = [("one board, no layer", 1, ["--device", "1-1"])]
        rows += [("%d board%s" % (n, "" if n == 1 else "s"), n,
                  ["--device", "all"]) for n in counts]
        first = None
        for label, n, device_args in rows:
            wall, cpu, replies = run(emu, orvane, n,
                                     args.reply_delay, device_args, work)
            link = replies * args.reply_delay / 1000.0
            if device_args[1] == "all" and first is None:
                first = wall
            ratio = "%.2f" % (wall / first) if first and \
                device_args[1] == "all" else "-"
            print("%-22s %7d %8.2f %7.2f %13s %11.1f %9.2f%%" % (
                label, replies, link, wall, ratio, 1000 * cpu / n,
                100 * cpu / n / link))
    return 0


if __name__ == "__main__":
    sys.exit(main())
