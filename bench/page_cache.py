"""Input files read into the page cache just before a timed run.

This kind of machine pages out memory that was not used for about a
minute, page cache included, so a file read a few runs ago may be partly
back on disk: a run would then time the disk too, by a different amount
each time. Reading the file whole just before each timed run makes every
run, of every tool, read it from memory.
"""

from __future__ import annotations

import os


def warm(path: str | os.PathLike) -> None:
    buffer = bytearray(1 << 24)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass
