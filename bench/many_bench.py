"""many-bench: `orvane --device all write 3 CORE --verify` on N emulated
boards at once under orvane-emu, each reply delayed as a link would delay
it; for N = 1, 2, 4, 8 the wall time and the CPU time of the tool's own
process (the layer and each board's thread, not the emulator) per board,
set against the modeled link time of one board's transfers.

    many_bench.py ORVANE_EMU ORVANE [--reply-delay MS] [--boards 1,2,4,8]
                  [--runs R]

Run by bench/run. The tool's processes run under orvane-emu, so their CPU
time includes umockdev's preload, which turns every USB request into an
exchange over a socket with the emulator; the single-board line shows what
one board costs without the layer, for comparison. With --runs R each line
is run R times and each figure given as its median with the minimum and
maximum; the emulator's own CPU time per board is shown beside the tool's.
"""
import argparse
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def child(out_path, command):
    """Runs command and writes its wall time and its CPU time (that of the
    tool's process, every board's thread included) to out_path."""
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
    command = [emu, "--stats", "--boards", str(boards), "--reply-delay",
               str(delay), "--board", "1", "--log", log, "--",
               sys.executable, os.path.abspath(__file__), "--child", out,
               orvane] + device_args + ["write", "3", "core.rbf", "--verify"]
    launched = subprocess.run(command, cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    if launched.returncode != 0:
        raise SystemExit("many-bench: %d boards: orvane-emu ended with "
                         "status %d:\n%s" % (boards, launched.returncode,
                                              launched.stderr[-4000:]))
    with open(out) as times:
        status, wall, cpu = times.read().split()
    if int(status) != 0:
        raise SystemExit("many-bench: the write failed with status " + status)
    emu_cpu = re.search(r"orvane-emu: .*, ([0-9.]+) ms CPU", launched.stderr)
    with open(log) as lines:
        replies = sum(1 for line in lines if " < " in line)
    return (float(wall), float(cpu),
            float(emu_cpu.group(1)) / 1000 if emu_cpu else float("nan"),
            replies)


def spread(values, scale=1.0, form="%.2f"):
    """The median, with the minimum and maximum when there are several."""
    values = sorted(v * scale for v in values)
    if len(values) == 1:
        return form % values[0]
    return (form + " (" + form + "-" + form + ")") % (
        statistics.median(values), values[0], values[-1])


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("emu")
    parser.add_argument("orvane")
    parser.add_argument("--reply-delay", type=int, default=2,
                        help="milliseconds per reply (default 2)")
    parser.add_argument("--boards", default="1,2,4,8")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs of each line (default 1)")
    args = parser.parse_args()
    counts = [int(n) for n in args.boards.split(",")]
    emu = os.path.abspath(args.emu)
    orvane = os.path.abspath(args.orvane)
    with tempfile.TemporaryDirectory() as work:
        rng = random.Random(1)
        with open(os.path.join(work, "core.rbf"), "wb") as core:
            core.write(bytes(rng.getrandbits(8) for _ in range(60000)))
        print("orvane --device all write 3 CORE --verify (a 64 KiB image), "
              "reply delay %d ms, %d run%s a line%s" % (
                  args.reply_delay, args.runs, "" if args.runs == 1 else "s",
                  "" if args.runs == 1 else ": median (min-max)"))
        print("\t".join(["", "replies", "link s", "wall s", "wall / 1 board",
                         "CPU ms/board", "CPU share", "emulator CPU ms/board"]))
        rows = [("one board, no layer", 1, ["--device", "1-1"])]
        rows += [("%d board%s" % (n, "" if n == 1 else "s"), n,
                  ["--device", "all"]) for n in counts]
        first = None
        for label, n, device_args in rows:
            runs = [run(emu, orvane, n, args.reply_delay, device_args, work)
                    for _ in range(args.runs)]
            walls = [r[0] for r in runs]
            cpus = [r[1] / n for r in runs]
            emus = [r[2] / n for r in runs]
            replies = runs[0][3]
            link = replies * args.reply_delay / 1000.0
            if device_args[1] == "all" and first is None:
                first = statistics.median(walls)
            ratio = spread(walls, 1 / first) if first and \
                device_args[1] == "all" else "-"
            print("\t".join([label, "%d" % replies, "%.2f" % link,
                             spread(walls), ratio, spread(cpus, 1000, "%.0f"),
                             spread(cpus, 100 / link, "%.1f%%"),
                             spread(emus, 1000, "%.0f")]))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
