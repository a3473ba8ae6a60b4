// libFuzzer target: graph file images (lorvane build's output) as the tool
// and lorvane_walks map them. The checks must refuse any image that a walk
// could read out of bounds; an image they accept is walked under several
// laws (second order, weights, a relation filter) and every label read,
// under the sanitizers.
//
// So that mutations of the header and the section table get past the
// checksum, the input's last byte chooses fix-ups before the image is
// checked: bit 0 writes the right checksum, bit 1 the right file size.
// Any graph file is a usable seed (fuzz/corpus_graph_file/).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor.hpp"
#include "graph_file.hpp"
#include "graph_file_format.hpp"
#include "law.hpp"
#include "random.hpp"

namespace {

using namespace lorvane;

struct Emit {
  const KG& kg;
  std::size_t bytes = 0;
  bool node(std::uint32_t id) {
    bytes += kg.node_labels()[id].size();
    return true;
  }
  bool edge(std::uint32_t label, bool, std::uint32_t id) {
    bytes += kg.edge_labels()[label].size() + kg.node_labels()[id].size();
    return true;
  }
};

void walk_all(const KG& kg, const WalkLaw& law, std::uint64_t seed) {
  if (kg.node_count() == 0) return;
  ChaCha20 rng{ChaCha20::seed_from(seed)};
  Emit emit{kg};
  for (int i = 0; i < 16; ++i) walk(kg, kg.select_node(rng), 12, law, rng, emit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t fix = data[size - 1];
  --size;
  // An 8-byte aligned copy, as a mapping is (page aligned).
  auto image = std::make_shared<std::vector<std::uint64_t>>((size + 7) / 8);
  char* bytes = reinterpret_cast<char*>(image->data());
  if (size > 0) std::memcpy(bytes, data, size);
  if (size >= graph_file_header_bytes) {
    graph_file::Header header;
    std::memcpy(&header, bytes, sizeof header);
    if (fix & 2) header.file_bytes = size;
    std::memcpy(bytes, &header, sizeof header);
    const std::uint64_t table_end =
        graph_file_header_bytes + std::uint64_t{header.section_count} * sizeof(graph_file::Section);
    if ((fix & 1) && header.section_count <= graph_file::max_sections && table_end <= size) {
      header.checksum = graph_file::checksum(bytes, table_end);
      std::memcpy(bytes, &header, sizeof header);
    }
  }
  KG kg;
  GraphFileFacts facts;
  std::vector<double> weights;
  const std::string failure = map_graph_image(bytes, size, image, kg, facts, &weights, 1 + fix % 3);
  if (!failure.empty()) return 0;
  for (std::uint32_t id = 0; id < kg.node_count(); ++id) (void)kg.node(id);
  for (std::uint32_t id = 0; id < kg.edge_labels().size(); ++id) (void)kg.edge_labels()[id];
  walk_all(kg, WalkLaw{}, fix);
  WalkLaw plain{.plain = true, .direction = Direction::forward, .dead_end = DeadEnd::stop};
  walk_all(kg, plain, fix + 1);
  const Neighbours neighbours{kg, 1};
  walk_all(kg, WalkLaw{.p = 0.5, .q = 2.0, .neighbours = &neighbours}, fix + 2);
  if (facts.weighted) {
    const EdgeWeights edge_weights{kg, weights};
    walk_all(kg, WalkLaw{.direction = Direction::backward, .weights = &edge_weights}, fix + 3);
  }
  if (kg.edge_labels().size() > 0) {
    RelationFilter filter{.drop = {std::string(kg.edge_labels()[0])}};
    const FilterResult result = filter_graph_relations(kg, filter, facts.weighted ? &weights : nullptr);
    if (!result.unknown && result.damaged.empty()) walk_all(kg, WalkLaw{}, fix + 4);
  }
  return 0;
}
