"""Train word embeddings of a graph's entities and relations on a walk corpus.

    python examples/word2vec.py data/countries-s1.tsv --per-entity 50 --show spain

Every walk is a sentence: entity labels and direction-marked relation labels
("locatedin::-->") are its words, so entities that lie on the same walks end
up close together. The walks come from lorvane_walks in the `full` form,
which names every entity a walk passes (the form that trains well, see
docs/corpora.md), N from every entity (`per_entity`, so that every entity
is in the vocabulary and rare ones get as many walks as hubs), in batches
of lists of str. On the bundled countries graph this takes a few seconds.
Needs gensim (`pip install gensim`).

To train on a corpus written by examples/corpus_dask.py or
corpus_multiprocessing.py, pass `corpus.CorpusFiles(out_dir, partitions)` as
the sentences: gensim streams it from disk once per epoch.
"""

from __future__ import annotations

import argparse
from collections.abc import Iterable
from typing import Literal

from gensim.models import Word2Vec

import lorvane_walks


def walk_corpus(data_path: str, per_entity: int, seed: int, mean_path_len: float = 4.0,
                max_path_len: int = 8, form: Literal["path", "full", "entities"] = "full") -> list[list[str]]:
    """`per_entity` walks from every entity, kept in memory: `lorvane sample DATA
    --per-entity N --seed SEED --mean 4 --max 8 --form full`, line for line."""
    graph = lorvane_walks.Graph(data_path)
    corpus = graph.corpus(per_entity=per_entity, seed=seed, mean=mean_path_len, max=max_path_len, form=form)
    return [walk for batch in corpus for walk in batch]


def train(sentences: Iterable[list[str]], seed: int, vector_size: int = 32, epochs: int = 5,
          workers: int = 1) -> Word2Vec:
    """Skip-gram Word2Vec. With `workers=1` and the same PYTHONHASHSEED a run
    repeats exactly; more workers train faster but not repeatably."""
    return Word2Vec(sentences, vector_size=vector_size, window=5, min_count=1, sg=1, negative=5,
                    epochs=epochs, seed=seed, workers=workers)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data_path", nargs="?", default="data/countries-s1.tsv")
    parser.add_argument("--per-entity", type=int, default=50, help="walks from every entity")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--show", action="append", default=[], help="print the nearest labels to this one")
    parser.add_argument("--save", help="write the vectors in word2vec text format")
    args = parser.parse_args()

    model = train(walk_corpus(args.data_path, args.per_entity, args.seed), args.seed)
    print(f"{len(model.wv)} labels, {model.wv.vector_size} dimensions")
    for label in args.show:
        near = ", ".join(f"{other} {score:.2f}" for other, score in model.wv.most_similar(label, topn=5))
        print(f"{label}: {near}")
    if args.save:
        model.wv.save_word2vec_format(args.save)


if __name__ == "__main__":
    main()
