#!/usr/bin/env python3
"""The isolation aims from hyperfine's JSON (bench/run.sh): prints each figure
with met / not met and writes the three ratios, one a line, for the table."""
import json
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}


def cpu(name):
    return (results[name]["user"] + results[name]["system"]) * 1e3


for name in results:
    print(f"{name:28} {cpu(name):8.2f} ms CPU {results[name]['median'] * 1e3:8.2f} ms wall")


def verdict(value, aim):
    return "met" if value <= aim else "not met"


per_fork = (cpu("200 forks") - cpu("no fork")) / 200
per_check = (cpu("200 checks isolated") - cpu("200 checks on threads")) / 200
per_small = (cpu("100 of 1000 isolated") - cpu("100 of 1000 in-process")) / 100
per_large = (cpu("100 of 100000 isolated") - cpu("100 of 100000 in-process")) / 100
fork_small = (cpu("100 forks, 1000 names' heap") - cpu("no fork, 1000 names' heap")) / 100
fork_large = (cpu("100 forks, 100000 names' heap") - cpu("no fork, 100000 names' heap")) / 100
fork_ratio = per_check / per_fork
many_fork_ratio = per_small / per_fork
registry = per_large / per_small
floor = fork_large / fork_small
print(f"a bare fork, _exit and waitpid: {per_fork:.3f} ms CPU")
print(f"isolation per check over in-process, fixture: {per_check:.3f} ms CPU, "
      f"{fork_ratio:.2f}x a bare fork (aim <= 2.5x): {verdict(fork_ratio, 2.5)}")
print(f"isolation per check over in-process, 100 of 1000: {per_small:.3f} ms CPU, "
      f"{many_fork_ratio:.2f}x a bare fork (aim <= 2.5x): {verdict(many_fork_ratio, 2.5)}")
print(f"isolation per check over in-process, 100 of 100000: {per_large:.3f} ms CPU, "
      f"{registry:.2f}x 100 of 1000 (aim <= 1.2x): {verdict(registry, 1.2)}")
print(f"a bare fork of a program holding 100000 names' heap: {fork_large:.3f} ms CPU, "
      f"{floor:.2f}x one holding 1000 names' (the floor under the ratio above)")
whole = cpu("100 of 100000 isolated") / cpu("100 of 1000 isolated")
print(f"whole isolated run, 100 of 100000 / 100 of 1000 (start-up included): {whole:.2f}x")
open(sys.argv[2], "w").write(f"{fork_ratio:.3f}\n{many_fork_ratio:.3f}\n{registry:.3f}\n"
                             f"{floor:.3f}\n")
