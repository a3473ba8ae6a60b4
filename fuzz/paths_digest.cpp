// Prints digests of what the core computes, one line each, so that two
// builds (another processor, another compiler, the portable code) can be
// compared with diff: the random stream, uniform draws over bounds that need
// the full 128-bit product, Poisson draws, and for every file named the
// graph's size and the labels of paths drawn from it (the module's draw,
// and a block's stream with a given start, both through draw_path). fuzz_graph checks
// results against models built on the same random stream; this checks the
// stream and the paths themselves are the same everywhere.
//
//   paths_digest FILE...    (folders and unreadable files are skipped)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "graph.hpp"
#include "random.hpp"
#include "walk.hpp"

namespace {

using namespace lorvane;

// FNV-1a, 64 bits.
struct Digest {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 0x100000001b3ull;
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      const unsigned char byte = static_cast<unsigned char>(v >> (8 * i));
      bytes(&byte, 1);
    }
  }
  void text(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
};

constexpr std::uint64_t seeds[] = {0, 1, 42, 0x0123456789abcdefull, UINT64_MAX};

void stream_digests() {
  constexpr std::uint64_t bounds[] = {
      1, 2, 3, 7, 1000, (1ull << 32) + 1, (1ull << 63) + 5, UINT64_MAX - 1, UINT64_MAX};
  // No mean between about 1e10 and 1e16: there the draw's acceptance test
  // turns on the last bit of the C library's lgamma, which x86_64 and
  // aarch64 glibc do not share (docs/packaging.md).
  constexpr double means[] = {1e-9, 0.5, 3.0, 9.999999999999998, 10.0, 12.5, 1e3, 1e9, 1e20, 1.7e308};
  for (const std::uint64_t seed : seeds) {
    Digest draws, uniforms, poissons;
    ChaCha20 rng{ChaCha20::seed_from(seed)};
    for (int i = 0; i < 1000; ++i) draws.u64(rng.next_u64());  // several refills
    for (int i = 0; i < 200; ++i)
      for (const std::uint64_t n : bounds) uniforms.u64(uniform(rng, n));
    for (const double mean : means) {
      const Poisson poisson{mean};
      for (int i = 0; i < 50; ++i) {
        const double draw = poisson(rng);
        poissons.bytes(&draw, sizeof draw);
      }
    }
    std::printf("stream %016llx: draws %016llx uniform %016llx poisson %016llx\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(draws.value),
                static_cast<unsigned long long>(uniforms.value),
                static_cast<unsigned long long>(poissons.value));
  }
}

// Hashes the length and the labels of a path as draw_path emits it.
struct PathDigest {
  const KG& kg;
  Digest digest;
  bool begin(std::uint64_t path_len) {
    digest.u64(path_len);
    return true;
  }
  bool node(std::uint32_t label) {
    digest.text(kg.node_labels()[label]);
    return true;
  }
  bool edge(std::uint32_t label, bool forward, std::uint32_t reached) {
    digest.text(kg.edge_labels()[label]);
    digest.text(edge_suffix(forward));
    digest.u64(reached);
    return true;
  }
};

void file_digest(const char* path) {
  if (!std::filesystem::is_regular_file(path)) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  KG kg;
  if (const Error error = build_graph(text, kg)) {
    std::printf("%s: error %d line %llu\n", path, static_cast<int>(error.kind),
                static_cast<unsigned long long>(error.line));
    return;
  }
  Digest labels;
  for (std::uint32_t v = 0; v < kg.node_count(); ++v) labels.text(kg.node_labels()[v]);
  for (std::uint32_t r = 0; r < kg.edge_labels().size(); ++r) labels.text(kg.edge_labels()[r]);
  std::printf("%s: %u nodes %llu edges labels %016llx", path, kg.node_count(),
              static_cast<unsigned long long>(kg.edge_count()),
              static_cast<unsigned long long>(labels.value));
  if (kg.node_count() != 0) {
    PathDigest paths{kg, {}};
    for (const std::uint64_t seed : seeds) {
      const Poisson poisson{seed % 2 ? 4.5 : 17.0};
      ChaCha20 rng{ChaCha20::seed_from(seed)};
      for (int i = 0; i < 20; ++i) draw_path(kg, poisson, 64, rng, paths);
      // Block 3's stream, every path from node i mod nodes (as --per-entity gives starts).
      ChaCha20 block{block_key(seed, 3)};
      const PathLaw law{.poisson = poisson, .max_len = 64, .fixed = std::nullopt, .walk = {}};
      for (std::uint32_t i = 0; i < 20; ++i)
        draw_path(
            kg, law, block, [&](ChaCha20&) { return i % kg.node_count(); }, paths);
    }
    std::printf(" paths %016llx", static_cast<unsigned long long>(paths.digest.value));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  stream_digests();
  for (int i = 1; i < argc; ++i) file_digest(argv[i]);
  return 0;
}
