#include "corpus/starts.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/messages.hpp"
#include "file.hpp"

namespace lorvane::cli {

std::string read_start_list(const std::string& path, const KG& kg, std::vector<std::uint32_t>& ids) {
  std::string text;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return os_message(errno, path);
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error) return os_message(error, path);
  }
  // The listed labels, each with the lines that name it; then one pass over
  // the graph's labels finds their ids, without a map of every entity.
  std::vector<std::string_view> labels;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    else if (end > at && text[end - 1] == '\r') --end;
    labels.push_back(std::string_view{text}.substr(at, end - at));
    at = next;
  }
  std::unordered_map<std::string_view, std::uint32_t> found;
  found.reserve(labels.size());
  for (std::string_view label : labels) found.emplace(label, UINT32_MAX);
  const Labels& names = kg.node_labels();
  for (std::uint32_t id = 0; id < kg.node_count(); ++id)
    if (const auto it = found.find(names[id]); it != found.end()) it->second = id;
  ids.clear();
  ids.reserve(labels.size());
  for (std::size_t line = 0; line < labels.size(); ++line) {
    const std::uint32_t id = found.find(labels[line])->second;
    if (id == UINT32_MAX)
      return path + ":" + std::to_string(line + 1) + ": unknown entity " + python_str_repr(labels[line]);
    ids.push_back(id);
  }
  return {};
}

std::array<std::uint8_t, 32> per_entity_round_key(std::uint64_t seed, std::uint64_t round) noexcept {
  std::array<std::uint8_t, 32> key = ChaCha20::seed_from(seed);
  const std::uint64_t number = round + 1;
  for (std::size_t i = 0; i < 8; ++i) key[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return key;
}

void shuffle_round(std::span<const std::uint32_t> list, std::uint64_t seed, std::uint64_t round,
                   std::vector<std::uint32_t>& order) {
  order.assign(list.begin(), list.end());
  ChaCha20 rng{per_entity_round_key(seed, round)};
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[uniform(rng, i)]);
}

StartRounds::Order StartRounds::get(std::uint64_t round) {
  std::unique_lock lock{mutex_};
  for (;;) {
    const auto it = cache_.find(round);
    if (it == cache_.end()) return make(round, lock);
    if (it->second) return it->second;
    ready_.wait(lock);
  }
}

void StartRounds::prepare(std::uint64_t round) {
  if (round >= rounds_) return;
  std::unique_lock lock{mutex_};
  if (!cache_.contains(round)) make(round, lock);
}

void StartRounds::forget_before(std::uint64_t round) {
  std::lock_guard lock{mutex_};
  cache_.erase(cache_.begin(), cache_.lower_bound(round));
}

StartRounds::Order StartRounds::make(std::uint64_t round, std::unique_lock<std::mutex>& lock) {
  cache_.emplace(round, nullptr);
  lock.unlock();
  Order order;
  try {
    auto shuffled = std::make_shared<std::vector<std::uint32_t>>();
    shuffle_round(list_, seed_, round, *shuffled);
    order = std::move(shuffled);
  } catch (...) {
    lock.lock();
    cache_.erase(round);
    ready_.notify_all();
    throw;
  }
  lock.lock();
  // Forgotten meanwhile: whoever waits for it finds it gone and shuffles again.
  if (const auto it = cache_.find(round); it != cache_.end()) it->second = order;
  ready_.notify_all();
  return order;
}

}  // namespace lorvane::cli
