#!/usr/bin/env python3
"""Seeded synthetic triples files for the benchmarks.

Five shapes, each a tab-separated head/relation/tail file with LF endings:

- ``kg``: a knowledge-graph-like file. Both ends of every edge are drawn
  from a mix of a uniform and a log-uniform (Zipf-like, exponent 1) law over
  the entities, so the degrees are heavy-tailed: a few hubs hold 10^5 to
  10^6 edges in the 1M and 10M files. About 1,000 relation labels, also
  drawn with a skew. Entity labels are 6 to 40 bytes, about 3% of them
  with non-ASCII characters.
- ``star``: one hub joined to every other node, one edge each: the hub has
  as many edges as the file has lines.
- ``sparse``: the same number of lines over half as many nodes, ends drawn
  uniformly: every node has a handful of edges.
- ``uri``: the degrees of ``kg``, every label a full URI of 35 to 80 bytes:
  entities mostly Wikidata items (``http://www.wikidata.org/entity/Q`` and
  digits), then DBpedia resources named with words, Library of Congress
  names, ORCID iDs, GeoNames features and a few hundred ontology classes;
  3,000 relations, mostly Wikidata direct properties
  (``http://www.wikidata.org/prop/direct/P`` and digits), then DBpedia
  ontology, schema.org, RDF, RDFS, OWL, FOAF and Dublin Core properties.
- ``mixed``: the degrees of ``kg``; of the entity and of the relation
  labels, about 80% short ids (2 to 9 bytes), 10% URIs as in ``uri`` and
  10% non-ASCII names (CJK, accented Latin, Cyrillic, emoji).

The same arguments always give the same bytes. Output goes to bench/data/
(never committed); an existing file is reused.

    python bench/gen_synthetic.py 1M            # bench/data/kg-1M-s1.tsv
    python bench/gen_synthetic.py 10M --seed 2
    python bench/gen_synthetic.py 1M --shape star
    python bench/gen_synthetic.py 10M --shape uri --dir /data/bench
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys

import numpy as np

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"

RELATIONS = 1000
ZIPF_SHARE = 0.9  # share of edge ends drawn from the skewed law
NON_ASCII_SHARE = 0.03
ALPHABET = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789_-.", dtype=np.uint8)
NON_ASCII = ["é", "ü", "ø", "ß", "ñ", "Ω", "ж", "日本", "東京", "ก", "🙂", "ç", "ā"]
CHUNK = 1_000_000
HEAVY_TAILED = ("kg", "uri", "mixed")  # shapes with the kg degrees
SHAPES = ("kg", "star", "sparse", "uri", "mixed")


def parse_size(text: str) -> int:
    """'1M' -> 1000000, '250k' -> 250000, '12345' -> 12345."""
    t = text.strip().lower().replace("_", "")
    scale = {"k": 1_000, "m": 1_000_000, "g": 1_000_000_000}.get(t[-1:], 1)
    number = t[:-1] if scale != 1 else t
    return int(float(number) * scale)


def size_name(n: int) -> str:
    for unit, scale in (("M", 1_000_000), ("k", 1_000)):
        if n % scale == 0:
            return f"{n // scale}{unit}"
    return str(n)


def base36(n: int) -> str:
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


def entity_labels(count: int, rng: np.random.Generator) -> list[bytes]:
    """Distinct labels of 6 to 40 bytes: filler characters, then the entity's
    number in base 36 (which makes them distinct); some with non-ASCII."""
    lengths = rng.integers(6, 41, size=count)
    filler = rng.choice(ALPHABET, size=(count, 40))
    non_ascii = rng.random(count) < NON_ASCII_SHARE
    pick = rng.integers(0, len(NON_ASCII), size=count)
    labels = []
    for i in range(count):
        tail = "." + base36(i)
        length = int(lengths[i])
        if non_ascii[i]:
            extra = NON_ASCII[pick[i]].encode()
            head = filler[i, : max(0, length - len(tail) - len(extra))].tobytes() + extra
        else:
            head = filler[i, : max(0, length - len(tail))].tobytes()
        labels.append(head + tail.encode())
    return labels


def relation_labels(rng: np.random.Generator) -> list[bytes]:
    words = ["has", "part", "of", "located", "in", "member", "related", "to", "type",
             "derived", "from", "born", "works", "for", "cites", "similar"]
    out = []
    for i in range(RELATIONS):
        parts = rng.choice(words, size=int(rng.integers(1, 4)))
        out.append(("/r/" + "_".join(parts) + "." + base36(i)).encode())
    return out


# Words for DBpedia names and ontology terms, and the non-ASCII names of the
# mixed shape (CJK, accented Latin, Cyrillic, emoji; some emoji are joined
# sequences of several code points).
WORDS = ["river", "city", "john", "smith", "album", "battle", "church", "county", "school",
         "university", "station", "football", "club", "national", "park", "history", "saint",
         "lake", "mount", "island", "district", "william", "mary", "george", "war", "film",
         "song", "railway", "airport", "museum", "bridge", "castle", "valley", "north",
         "south", "new", "old", "royal", "grand", "little", "district", "village", "palace"]
RELATION_WORDS = ["birth", "death", "place", "date", "member", "of", "part", "located",
                  "in", "team", "parent", "child", "spouse", "genre", "record", "label",
                  "country", "language", "author", "publisher", "area", "population",
                  "elevation", "founded", "by", "successor", "predecessor", "alma", "mater"]
LOCAL_NAMES = ["東京", "日本語", "北京大学", "上海市", "대한민국", "서울", "漢字", "京都府",
               "Zürich", "São_Paulo", "Kraków", "Ærøskøbing", "Ñandú", "Gödel", "Dvořák",
               "Île-de-France", "Łódź", "Málaga", "Øresund", "Москва", "Санкт-Петербург",
               "Новосибирск", "Київ", "Беларусь", "Ярослав", "Ελλάδα", "🙂", "🚀", "🌍",
               "👩‍🔬", "🇫🇷", "🎵", "Straße", "façade", "naïve", "Ångström", "Þingvellir"]
SCHEMA_TERMS = ["EducationalOrganization", "GovernmentOrganization", "TouristAttraction",
                "ScholarlyArticle", "SportsOrganization", "CreativeWorkSeries", "additionalProperty",
                "alternativeHeadline", "publishingPrinciples", "foundingLocation", "containedInPlace",
                "interactionStatistic", "mainEntityOfPage", "accessibilityFeature"]
FIXED_RELATIONS = ["http://www.w3.org/1999/02/22-rdf-syntax-ns#type",
                   "http://www.w3.org/2000/01/rdf-schema#label",
                   "http://www.w3.org/2000/01/rdf-schema#subClassOf",
                   "http://www.w3.org/2002/07/owl#sameAs",
                   "http://www.w3.org/2004/02/skos/core#prefLabel",
                   "http://xmlns.com/foaf/0.1/isPrimaryTopicOf",
                   "http://purl.org/dc/terms/isReferencedBy"]
URI_RELATIONS = 3000
URI_BYTES = (35, 80)  # shortest and longest URI label
MIXED_SHARES = (0.8, 0.1)  # short ids, URIs; the rest non-ASCII names


def camel(words) -> str:
    return words[0] + "".join(w.capitalize() for w in words[1:])


def distinct_numbers(count: int, low: int, high: int, rng: np.random.Generator) -> np.ndarray:
    """`count` distinct integers in [low, high), in random order."""
    picked = np.unique(rng.integers(low, high, size=count + count // 4 + 64))
    while len(picked) < count:
        picked = np.unique(np.concatenate([picked, rng.integers(low, high, size=count)]))
    return rng.permutation(picked)[:count]


def uri_entity_labels(count: int, rng: np.random.Generator) -> list[bytes]:
    """Distinct entity URIs of 35 to 80 bytes."""
    kind = rng.choice(6, size=count, p=[0.6, 0.25, 0.05, 0.04, 0.0595, 0.0005])
    items = distinct_numbers(count, 100, 125_000_000, rng)
    words = rng.integers(0, len(WORDS), size=(count, 4))
    nwords = rng.integers(1, 5, size=count)
    labels = []
    for i in range(count):
        k = kind[i]
        if k == 0:
            label = f"http://www.wikidata.org/entity/Q{items[i]}"
        elif k == 1:
            name = "_".join(WORDS[w].capitalize() for w in words[i, :nwords[i]])
            label = f"http://dbpedia.org/resource/{name}_({base36(i)})"
        elif k == 2:
            label = f"http://id.loc.gov/authorities/names/n{items[i] % 10**8:08d}"
        elif k == 3:
            digits = f"{i:016d}"
            label = "https://orcid.org/" + "-".join(digits[j:j + 4] for j in range(0, 16, 4))
        elif k == 4:
            label = f"https://sws.geonames.org/{items[i]}/about.rdf"
        else:
            label = f"http://dbpedia.org/ontology/{camel([WORDS[w].capitalize() for w in words[i, :2]])}{base36(i)}"
        labels.append(label.encode())
    return labels


def uri_relation_labels(count: int, rng: np.random.Generator) -> list[str]:
    """Distinct relation URIs of 35 to 80 bytes, in random order: Wikidata
    direct properties, DBpedia ontology and schema.org terms, a few
    well-known vocabulary terms."""
    wikidata = int(count * 0.85)
    out = [f"http://www.wikidata.org/prop/direct/P{p}"
           for p in distinct_numbers(wikidata, 1, 13_000, rng)]
    out += FIXED_RELATIONS
    out += [f"https://schema.org/{t}" for t in SCHEMA_TERMS]
    i = 0
    while len(out) < count:
        words = rng.choice(RELATION_WORDS, size=int(rng.integers(2, 5))).tolist()
        label = f"http://dbpedia.org/ontology/{camel(words)}{base36(i)}"
        if URI_BYTES[0] <= len(label) <= URI_BYTES[1]:
            out.append(label)
        i += 1
    return [out[j] for j in rng.permutation(len(out))]


def short_id(i: int, prefix: int) -> str:
    return "eQnmx"[prefix] + base36(i)


def local_name(i: int, rng: np.random.Generator) -> str:
    parts = rng.choice(LOCAL_NAMES, size=int(rng.integers(1, 4))).tolist()
    return "_".join(parts) + "_" + base36(i)


def mixed_kinds(count: int, rng: np.random.Generator) -> np.ndarray:
    """0 short id, 1 URI, 2 non-ASCII name, in the mixed shape's shares."""
    u = rng.random(count)
    return (u >= MIXED_SHARES[0]).astype(np.int8) + (u >= sum(MIXED_SHARES)).astype(np.int8)


def mixed_entity_labels(count: int, rng: np.random.Generator) -> list[bytes]:
    kinds = mixed_kinds(count, rng)
    uris = uri_entity_labels(int((kinds == 1).sum()), rng)
    prefixes = rng.integers(0, 5, size=count)
    labels, next_uri = [], 0
    for i in range(count):
        if kinds[i] == 0:
            labels.append(short_id(i, prefixes[i]).encode())
        elif kinds[i] == 1:
            labels.append(uris[next_uri])
            next_uri += 1
        else:
            labels.append(local_name(i, rng).encode())
    return labels


def mixed_relation_labels(rng: np.random.Generator) -> list[bytes]:
    kinds = mixed_kinds(RELATIONS, rng)
    uris = uri_relation_labels(int((kinds == 1).sum()), rng)
    out = []
    for i in range(RELATIONS):
        if kinds[i] == 0:
            out.append("P" + str(i))
        elif kinds[i] == 1:
            out.append(uris.pop())
        else:
            out.append(local_name(i, rng))
    return [label.encode() for label in out]


def skewed(rng: np.random.Generator, n: int, size: int) -> np.ndarray:
    """Ranks 0 .. n-1 with P(rank k) about proportional to 1/(k+1)."""
    ranks = np.floor(np.exp(rng.random(size) * np.log(n + 1.0))) - 1
    return np.minimum(ranks.astype(np.int64), n - 1)


def write_lines(out, heads, relations, tails, ent, rel) -> None:
    out.write(b"".join(ent[h] + b"\t" + rel[r] + b"\t" + ent[t] + b"\n"
                       for h, r, t in zip(heads.tolist(), relations.tolist(), tails.tolist())))


def generate(path: pathlib.Path, triples: int, shape: str, seed: int) -> dict:
    rng = np.random.default_rng(seed)
    if shape in HEAVY_TAILED:
        entities = max(2, triples // 4)
    elif shape == "star":
        entities = triples + 1
    else:
        entities = max(2, triples // 2)
    if shape == "uri":
        ent = uri_entity_labels(entities, rng)
        rel = [label.encode() for label in uri_relation_labels(URI_RELATIONS, rng)]
        lengths = [len(label) for label in ent + rel]
        if not URI_BYTES[0] <= min(lengths) <= max(lengths) <= URI_BYTES[1]:
            raise AssertionError(f"URI labels of {min(lengths)} to {max(lengths)} bytes")
    elif shape == "mixed":
        ent = mixed_entity_labels(entities, rng)
        rel = mixed_relation_labels(rng)
    else:
        ent = entity_labels(entities, rng)
        rel = relation_labels(rng)
    # Which entity a rank stands for, so hubs are spread over the file.
    order = rng.permutation(entities)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for start in range(0, triples, CHUNK):
            n = min(CHUNK, triples - start)
            if shape in HEAVY_TAILED:
                ends = np.where(rng.random((2, n)) < ZIPF_SHARE,
                                skewed(rng, entities, (2, n)),
                                rng.integers(0, entities, size=(2, n)))
                heads, tails = order[ends[0]], order[ends[1]]
                relations = skewed(rng, len(rel), n)
            elif shape == "star":
                heads = np.zeros(n, dtype=np.int64)
                tails = np.arange(start + 1, start + n + 1, dtype=np.int64)
                flip = rng.random(n) < 0.5  # the hub is head or tail
                heads, tails = np.where(flip, tails, heads), np.where(flip, heads, tails)
                relations = rng.integers(0, RELATIONS, size=n)
            else:
                heads = rng.integers(0, entities, size=n)
                tails = rng.integers(0, entities, size=n)
                relations = rng.integers(0, RELATIONS, size=n)
            write_lines(out, heads, relations, tails, ent, rel)
    os.replace(tmp, path)
    return {"path": str(path), "triples": triples, "shape": shape, "seed": seed}


def ensure(triples: int, shape: str = "kg", seed: int = 1,
           directory: pathlib.Path = DATA_DIR) -> pathlib.Path:
    """The path of the file for these arguments, generating it if missing."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{shape}-{size_name(triples)}-s{seed}.tsv"
    if not path.exists():
        generate(path, triples, shape, seed)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("size", help="number of triples: 1M, 10M, 20M, 250k, ...")
    parser.add_argument("--shape", choices=SHAPES, default="kg")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", type=pathlib.Path, default=DATA_DIR)
    args = parser.parse_args(argv)
    path = ensure(parse_size(args.size), args.shape, args.seed, args.dir)
    print(json.dumps({"path": str(path), "bytes": path.stat().st_size}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
