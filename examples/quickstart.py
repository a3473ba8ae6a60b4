"""Draw a handful of random paths from a triples file and print them."""

import argparse

import lorvane


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("data_path", nargs="?", default="data/countries-s1.tsv")
    parser.add_argument("--mean", type=float, default=2.0, help="mean_path_len")
    parser.add_argument("--max", type=int, default=5, help="max_path_len")
    parser.add_argument("--seed", type=int, default=7, help="random_state")
    parser.add_argument("-n", type=int, default=5, help="how many paths")
    args = parser.parse_args()

    sampler = lorvane.PathSampler(args.data_path, args.mean, args.max, args.seed)
    print(f"PathSampler({args.data_path!r}, mean_path_len={args.mean}, "
          f"max_path_len={args.max}, random_state={args.seed}): {sampler.data_size} triples")
    for _ in range(args.n):
        print("  " + "  ".join(sampler.sample_path()))


if __name__ == "__main__":
    main()
