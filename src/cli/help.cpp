/*
 * Holds the help texts as views of string literals, which have static storage, so the views stay
 * valid for the whole run. The numbers in sample_help match the constants in args.hpp: count 10,
 * mean 2, max 10, seed 0.
 */
#include "cli/help.hpp"

namespace lorvane::cli {

// The adjacent literals are joined by the compiler into one string, so each help text is a single
// view written in one print.
const std::string_view main_help =
    "usage: lorvane sample DATA [options]   write random paths through a graph\n"
    "       lorvane info DATA [--json]      figures about a graph\n"
    "       lorvane --help | --version\n"
    "\n"
    "DATA is a UTF-8 triples file, one 'head TAB relation TAB tail' per line\n"
    "(further fields are ignored); '-' reads standard input.\n"
    "'lorvane sample --help' and 'lorvane info --help' tell more.\n";

// A worked length: a draw of P = 0 gives min(1, 10) = 1 edge, and P = 12 with K = 10 gives min(13,
// 10) = 10 edges, so a path always walks at least one edge.
const std::string_view sample_help =
    "usage: lorvane sample DATA [-n COUNT] [--mean M] [--max K] [--seed S]\n"
    "                      [--threads T] [-o OUT] [--format tsv|jsonl] [--quiet]\n"
    "\n"
    "Writes COUNT random paths through the graph in DATA, one per line: the start\n"
    "entity, each walked relation with '::-->' (walked head to tail) or '::<--'\n"
    "(tail to head) appended, and the end entity. A path walks min(P + 1, K)\n"
    "edges, P drawn from a Poisson distribution of mean M.\n"
    "\n"
    "  DATA               triples file; '-' reads standard input\n"
    "  -n, --count COUNT  number of paths (default 10)\n"
    "  --mean M           mean of the Poisson draw, finite and > 0, as Python's\n"
    "                     float() reads it (default 2)\n"
    "  --max K            most edges in a path (default 10)\n"
    "  --seed S           seed, 0 to 2^64 - 1 (default 0)\n"
    "  --threads T        worker threads (default 1)\n"
    "  -o, --output OUT   write to OUT instead of standard output ('-')\n"
    "  --format FORMAT    tsv (default): the path's strings joined by tabs;\n"
    "                     jsonl: one JSON array of strings per line\n"
    "  -q, --quiet        no progress bar\n"
    "  -h, --help         show this help\n"
    "\n"
    "With one thread the paths are exactly those that the Python module's\n"
    "PathSampler(DATA, M, K, S).sample_path() returns, call for call. With T > 1\n"
    "the paths come in blocks of 1024, each drawn from its own stream seeded from\n"
    "S and the block number: the output is the same for every T > 1, but not the\n"
    "one of T = 1. All threads share one graph in memory.\n"
    "\n"
    "Labels never hold a tab or a line feed, but they may hold a carriage return\n"
    "(a line ending in CR CR LF keeps one in its tail). A tsv reader that takes\n"
    "CR for a line end would split such a path: prefer jsonl for such data.\n"
    "\n"
    "A progress bar shows on standard error for long runs when it is a terminal\n"
    "(and the paths do not go to that terminal).\n"
    "\n"
    "Exit status: 0 done (also when the reader of the output goes away), 1 the\n"
    "data or the output failed, 2 bad arguments, 130 interrupted (SIGINT or\n"
    "SIGTERM; an unfinished output file is removed).\n";

// Nearest-rank quantiles pick an observed degree: for the 99th percentile of 200 nodes, the 198th
// smallest degree, never an average of two.
const std::string_view info_help =
    "usage: lorvane info DATA [--json]\n"
    "\n"
    "Loads the graph in DATA ('-' reads standard input) and prints its triples,\n"
    "nodes, distinct relations, self-loops, degree median, 99th percentile and\n"
    "maximum (a node's degree counts its outgoing and incoming edges, a self-loop\n"
    "twice; nearest-rank quantiles), load time, graph memory and peak resident\n"
    "memory of the process.\n"
    "\n"
    "  --json      one JSON object instead of aligned text\n"
    "  -h, --help  show this help\n";

}  // namespace lorvane::cli
