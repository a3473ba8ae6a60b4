"""Writes the seed corpus of fuzz_graph into fuzz/corpus/.

Each seed is a file's bytes followed by the parameters that fuzz_graph.cpp
takes from the end of its input (FuzzedDataProvider reads integers from the
end, last byte first, so an 8-byte value is stored little-endian):

    text | limit (1) | random_state (8) | max_path_len (8) | mean bits (8) | calls (1) | mode (1)

Run it again after changing the cases: python3 fuzz/make_seeds.py
(fuzz/corpus/found/ is not written here: it holds inputs that long runs
found, minimized with libFuzzer's -merge=1.)
"""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"

# Mode bits, as fuzz_graph.cpp reads them.
MEAN_RAW, MEAN_SIXTY_FOURTHS, MEAN_EXTREME = 0, 1, 2
MAX_SMALL, MAX_EXTREME, SEED_EXTREME, HTR, LIMIT = 4, 8, 16, 32, 64
# Indices into extreme_means and extreme_counts of fuzz_graph.cpp.
TINY_MEAN, HUGE_MEAN, NAN_MEAN = 0, 13, 18
COUNT_MAX = 6


def seed(text: bytes, *, mean: float = 2.0, max_path_len: int = 5, random_state: int = 7,
         calls: int = 4, mode: int = MEAN_RAW, mean_bits: int | None = None,
         limit: int = 0) -> bytes:
    if mean_bits is None:
        mean_bits = struct.unpack("<Q", struct.pack("<d", mean))[0]
    return (text + bytes([limit]) + struct.pack("<QQQ", random_state, max_path_len, mean_bits)
            + bytes([calls - 1, mode]))


def countries(lines: int) -> bytes:
    return b"".join(DATA.joinpath("countries-s1.tsv").read_bytes().splitlines(True)[:lines])


STAR = b"".join(b"hub\tr%d\tn%d\n" % (i % 3, i) for i in range(40))
LOOPS = b"a\tself\ta\na\tself\ta\na\tr\tb\nb\ts\tb\nb\tr\ta\n"

SEEDS = {
    # Good files.
    "example": seed(b"x\tr\ty\ny\ts\tz\nw\tt\tx\nx\tr\ty\n"),
    "countries-200": seed(countries(200), mean=3.0, max_path_len=40, random_state=42),
    "star": seed(STAR, mean=6.0, max_path_len=30),
    "self-loops-parallel": seed(LOOPS, mean=8.0, max_path_len=47),
    "extra-fields": seed(b"a\tr\tb\textra\tmore\nb\ts\tc\t\t\t\n"),
    "crlf": seed(b"a\tr\tb\r\nb\tr\tc\r\n"),
    "lone-cr": seed(b"a\tr\tb\r\r\nc\rd\ts\te\r"),
    "no-final-lf": seed(b"a\tr\tb\nb\tr\tc"),
    "only-tabs-and-lf": seed(b"\t\t\n\t\t\t\n\t\t\n"),
    "nul-in-labels": seed(b"a\x00b\tr\x00\t\x00\n\x00\tr\x00\ta\x00b\n"),
    "utf8-labels": seed("π\tрека\t東京\n東京\tλ\t🙂\n".encode()),
    "bom": seed(b"\xef\xbb\xbfa\tr\tb\nb\tr\ta\n"),
    "empty-file": seed(b""),
    "single-triple": seed(b"a\tr\tb\n", mean=1.0, max_path_len=0),
    "htr-order": seed(b"a\tb\tr\nb\tc\ts\n", mode=HTR),
    "limit": seed(b"a\tr\tb\nb\tr\tc\nc\tr\td\n", mode=LIMIT, limit=2),
    # Extreme arguments.
    "mean-tiny": seed(LOOPS, mode=MEAN_EXTREME, mean_bits=TINY_MEAN),
    "mean-huge-max-huge": seed(LOOPS, mode=MEAN_EXTREME | MAX_EXTREME, mean_bits=HUGE_MEAN,
                               max_path_len=COUNT_MAX),
    "mean-huge-max-small": seed(STAR, mode=MEAN_EXTREME | MAX_SMALL, mean_bits=HUGE_MEAN,
                                max_path_len=20),
    "mean-nan": seed(LOOPS, mode=MEAN_EXTREME, mean_bits=NAN_MEAN),
    "mean-ten": seed(STAR, mean=10.0, max_path_len=100),
    "seed-extremes": seed(LOOPS, mode=SEED_EXTREME, random_state=COUNT_MAX),
    # Bad files.
    "blank-line": seed(b"a\tr\tb\n\nb\tr\tc\n"),
    "trailing-blank-lines": seed(b"a\tr\tb\n\n\n"),
    "one-field": seed(b"a\tr\tb\nlonely\n"),
    "two-fields": seed(b"a\tr\tb\na\tr\n"),
    "latin-1": seed(b"caf\xe9\tr\tb\n"),
    "overlong": seed(b"a\tr\tb\n\xc0\x80\tr\tb\n"),
    "surrogate": seed(b"a\tr\t\xed\xa0\x80\n"),
    "above-max-code-point": seed(b"a\tr\t\xf4\x90\x80\x80\n"),
    "truncated-at-end": seed(b"a\tr\tb\xe2\x82"),
    "binary": seed(bytes(range(256))),
    "elf-header": seed(b"\x7fELF\x02\x01\x01\x00" + bytes(8) + b"\x03\x00>\x00\x01\x00\x00\x00"),
}


def main() -> None:
    out = HERE / "corpus"
    out.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
