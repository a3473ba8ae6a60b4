# Types for the compiled module `lorvane_walks`, shipped as a stub-only
# package (PEP 561) in the same wheel, as lorvane-stubs is for `lorvane`.
import os
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Literal, TypeAlias, final, overload

from typing_extensions import Buffer, Self

__version__: str

_Form: TypeAlias = Literal["path", "full", "entities"]
_Steps: TypeAlias = Literal["leave-one-out", "plain"]
_Direction: TypeAlias = Literal["both", "forward", "backward"]
_DeadEnds: TypeAlias = Literal["back", "stop"]
_ParallelEdges: TypeAlias = Literal["each", "merge"]
_Starts: TypeAlias = Buffer | Sequence[int | str]
_IdBatch: TypeAlias = tuple[IdArray, IdArray]
_Format: TypeAlias = Literal["tsv", "jsonl", "text", "ids", "jsonl-text"]
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def derive_seed(seed: int, index: int) -> int:
    """Output number index + 1 of SplitMix64 started from seed: the seed of block
    `index` of a corpus, and of walk `index` of Graph.walks()."""

@final
class IdArray:
    """A read-only flat array of token ids (uint32, typecode 'I') or row offsets
    (int64, typecode 'q'), exposed through the buffer protocol."""

    @property
    def typecode(self) -> Literal["I", "q"]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...
        def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@final
class Corpus:
    """An iterator over the batches of a corpus, made by Graph.corpus()."""

    @property
    def num_paths(self) -> int: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> list[list[str]] | _IdBatch: ...

@final
class Graph:
    """A knowledge graph loaded once from a triples file, reused for any number of
    corpora and seeds."""

    def __new__(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, skip_lines: int = 0,
                threads: int = 1, keep_relations: Iterable[str] | None = None,
                drop_relations: Iterable[str] | None = None, weights_column: int | None = None,
                format: Literal["tsv", "nt", "nq", "ttl"] | None = None, keep_literals: bool = False,
                graphs: Iterable[str] | None = None) -> Graph: ...
    @classmethod
    def from_triples(cls, triples: Iterable[Sequence[str]], /, *, threads: int = 1) -> Graph: ...
    @property
    def num_triples(self) -> int: ...
    @property
    def num_entities(self) -> int: ...
    @property
    def num_relations(self) -> int: ...
    @property
    def entity_labels(self) -> tuple[str, ...]: ...
    @property
    def relation_labels(self) -> tuple[str, ...]: ...
    @property
    def entity_ids(self) -> Mapping[str, int]: ...
    @property
    def relation_ids(self) -> Mapping[str, int]: ...
    @property
    def relation_counts(self) -> dict[str, int]: ...
    @property
    def tokens(self) -> tuple[str, ...]: ...
    @overload
    def walks(self, starts: _Starts, seed: int, *, mean: float = 2.0, max: int = 10, form: _Form = "path",
              threads: int = 1, ids: Literal[True] = True, length: int | None = None, steps: _Steps = "leave-one-out",
              direction: _Direction = "both", dead_ends: _DeadEnds = "back", p: float = 1.0, q: float = 1.0,
              parallel_edges: _ParallelEdges = "each") -> _IdBatch: ...
    @overload
    def walks(self, starts: _Starts, seed: int, *, mean: float = 2.0, max: int = 10, form: _Form = "path",
              threads: int = 1, ids: Literal[False], length: int | None = None, steps: _Steps = "leave-one-out",
              direction: _Direction = "both", dead_ends: _DeadEnds = "back", p: float = 1.0, q: float = 1.0,
              parallel_edges: _ParallelEdges = "each") -> list[list[str]]: ...
    @overload
    def corpus(self, count: int | None = None, *, per_entity: int | None = None, starts: _Starts | None = None,
               seed: int = 0, mean: float = 2.0, max: int = 10, form: _Form = "path",
               single_stream: bool = False, threads: int = 1, batch_size: int | None = None,
               ids: Literal[False] = False, length: int | None = None, steps: _Steps = "leave-one-out",
               direction: _Direction = "both", dead_ends: _DeadEnds = "back", p: float = 1.0, q: float = 1.0,
               parallel_edges: _ParallelEdges = "each") -> Iterator[list[list[str]]]: ...
    @overload
    def corpus(self, count: int | None = None, *, per_entity: int | None = None, starts: _Starts | None = None,
               seed: int = 0, mean: float = 2.0, max: int = 10, form: _Form = "path",
               single_stream: bool = False, threads: int = 1, batch_size: int | None = None,
               ids: Literal[True], length: int | None = None, steps: _Steps = "leave-one-out",
               direction: _Direction = "both", dead_ends: _DeadEnds = "back", p: float = 1.0, q: float = 1.0,
               parallel_edges: _ParallelEdges = "each") -> Iterator[_IdBatch]: ...
    def write_corpus(self, path: _Path, count: int | None = None, *, per_entity: int | None = None,
                     starts: _Starts | None = None, seed: int = 0, mean: float = 2.0, max: int = 10,
                     form: _Form = "path", single_stream: bool = False, threads: int = 1,
                     format: _Format = "tsv", vocab: _Path | None = None, manifest: _Path | None = None,
                     length: int | None = None, steps: _Steps = "leave-one-out", direction: _Direction = "both",
                     dead_ends: _DeadEnds = "back", p: float = 1.0, q: float = 1.0,
                     parallel_edges: _ParallelEdges = "each") -> int:
        """Writes the corpus to `path` as `lorvane sample -o path` writes it; returns the
        number of paths written."""
    def __reduce__(self) -> tuple[object, ...]: ...
