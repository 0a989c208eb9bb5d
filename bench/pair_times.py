#!/usr/bin/env python3
"""Times two or more shell commands whole-process, in turn (A B C A B C ...)
after one warm-up round, and prints each one's median wall seconds and peak
resident memory (GNU time's figure where it is installed, else the kernel's
for the child, which then cannot read below this Python's own), the median of the per-round
ratios of each to the LAST command (the reference) and of the FIRST to each of
the others, so that the machine's drift cancels out.

    pair_times.py [--runs N] NAME=COMMAND ... REFNAME=REFCOMMAND
"""
import os
import statistics
import subprocess
import sys
import time


GNU_TIME = '/usr/bin/time'


def run_once(command):
    # GNU time, where it is installed, gives the peak of the command alone: a
    # child of this Python counts the Python's own pages until it execs.
    peak_file = f'/tmp/pair_times.{os.getpid()}.peak'
    argv = ['sh', '-c', command]
    if os.access(GNU_TIME, os.X_OK):
        argv = [GNU_TIME, '-f', '%M', '-o', peak_file] + argv
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        print(f'failed ({status}): {command}', file=sys.stderr)
    peak = usage.ru_maxrss
    if argv[0] == GNU_TIME:
        with open(peak_file) as figures:
            peak = int(figures.read().split()[-1])
        os.unlink(peak_file)
    return seconds, peak


def main(argv):
    runs = 5
    if len(argv) > 1 and argv[0] == '--runs':
        runs = int(argv[1])
        argv = argv[2:]
    commands = [item.split('=', 1) for item in argv]
    if len(commands) < 2 or any(len(c) != 2 for c in commands):
        print(__doc__, file=sys.stderr)
        return 2
    times = {name: [] for name, _ in commands}
    peaks = {name: [] for name, _ in commands}
    for round_number in range(runs + 1):
        for name, command in commands:
            seconds, peak = run_once(command)
            if round_number > 0:
                times[name].append(seconds)
                peaks[name].append(peak)
    reference = commands[-1][0]
    for name, _ in commands:
        ratios = [a / b for a, b in zip(times[name], times[reference])]
        print(f'  {name:<34} median {statistics.median(times[name]):7.3f} s '
              f'(range {min(times[name]):.3f}-{max(times[name]):.3f})  '
              f'peak {statistics.median(peaks[name]) / 1024:6.1f} MiB  '
              f'ratio to {reference}: {statistics.median(ratios):.2f}')
    first = commands[0][0]
    others = ', '.join(f'{name} {statistics.median(a / b for a, b in zip(times[first], times[name])):.2f}'
                       for name, _ in commands[1:])
    print(f'  {first} to each: {others}')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
