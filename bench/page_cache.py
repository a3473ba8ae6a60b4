"""Input files and fresh memory made ready just before a timed run.

This kind of machine pages out memory that was not used for about a
minute, page cache included, so a file read a few runs ago may be partly
back on disk: a run would then time the disk too, by a different amount
each time. Reading the file whole just before each timed run makes every
run, of every tool, read it from memory.

It also hands memory that the guest has freed back to its host (free page
reporting, in blocks of 8 MiB, about two seconds after they are freed).
Touching such memory again waits for the host to back it: about 3 s per GiB
of huge pages here, against 0.15 s for memory freed a moment ago. A run
then times the host, by an amount that depends on how long the machine sat
idle before it. `warm_memory` touches and frees a region just before the
run, so that the run's fresh pages are backed, as on a machine of its own.
"""

from __future__ import annotations

import mmap
import os

PAGE = 4096


def warm(path: str | os.PathLike) -> None:
    buffer = bytearray(1 << 24)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def warm_memory(size: int) -> None:
    """Writes a byte of every page of `size` fresh bytes (on huge pages where
    the system gives them, as the loads ask for theirs), then frees them."""
    if size <= 0:
        return
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        if hasattr(mmap, "MADV_HUGEPAGE"):
            region.madvise(mmap.MADV_HUGEPAGE)
        region[::PAGE] = b"\1" * len(range(0, size, PAGE))
    finally:
        region.close()


def ready(path: str | os.PathLike, memory: int) -> None:
    """The file in the page cache, then `memory` bytes of fresh memory backed."""
    warm(path)
    warm_memory(memory)
