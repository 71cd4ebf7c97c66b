#!/usr/bin/env python3
"""Distinct physical pages mapped by a set of processes, in KiB, on standard output.

Usage: footprint.py PID...  [--top N: the N largest mappings, by name, on standard error]

A page mapped by several of the processes counts once, and a page shared with processes outside
the set counts in full: unlike PSS, the figure does not move when other programs on the machine
map the same libraries. Reading page frame numbers from /proc/PID/pagemap needs root; without it
the script prints nothing and exits 1.
"""

import collections
import re
import struct
import sys

HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$")
PFN_MASK = (1 << 55) - 1


def mappings(pid):
    """(start, end, name) of every mapping with resident pages."""
    out, current = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            match = HEADER.match(line)
            if match:
                current = [int(match.group(1), 16), int(match.group(2), 16),
                           match.group(3).strip() or "[anon]", 0]
                out.append(current)
            elif line.startswith("Rss:"):
                current[3] = int(line.split()[1])
    return [(s, e, n) for s, e, n, rss in out if rss and n != "[vsyscall]"]


def main(argv):
    top = 0
    if "--top" in argv:
        i = argv.index("--top")
        top = int(argv[i + 1])
        argv = argv[:i] + argv[i + 2:]
    pages = collections.defaultdict(set)
    for pid in argv:
        try:
            with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                for start, end, name in mappings(pid):
                    pagemap.seek(start // 4096 * 8)
                    for (entry,) in struct.iter_unpack("Q", pagemap.read((end - start) // 4096 * 8)):
                        if entry >> 63 and entry & PFN_MASK:
                            pages[name].add(entry & PFN_MASK)
        except (FileNotFoundError, ProcessLookupError):
            continue  # the process ended meanwhile
        except PermissionError:
            return 1
    everything = set().union(*pages.values()) if pages else set()
    if not everything:
        return 1  # no frame numbers: not root
    print(len(everything) * 4)
    for name, frames in sorted(pages.items(), key=lambda kv: -len(kv[1]))[:top]:
        print(f"{len(frames) * 4:9} KiB  {name}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
