# Types for the compiled module `lorvane`, shipped as a stub-only package
# (PEP 561) in the same wheel, since a single-file extension module cannot
# carry a py.typed marker of its own.
from typing import final

__all__ = ["__doc__", "PathSampler"]

@final
class PathSampler:
    """Random paths through a knowledge graph loaded from a triples file.

    The graph is read once, at construction. Paths depend only on the file's
    bytes, the four arguments and the sequence of calls.
    """

    def __new__(
        cls,
        data_path: str,
        mean_path_len: float,
        max_path_len: int,
        random_state: int,
    ) -> PathSampler:
        """Load `data_path` and seed the sampler.

        `mean_path_len` must be finite and > 0; `max_path_len` and
        `random_state` are integers in 0 .. 2**64 - 1.
        """

    @property
    def data_size(self) -> int:
        """The number of triples (lines) in the data file."""

    def sample_path(self) -> list[str]:
        """Draw the next path: start label, one relation label per edge with
        "::-->" (walked head to tail) or "::<--" (tail to head), end label."""
