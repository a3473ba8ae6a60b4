/*
 * Produces the per-entity start orders. shuffle_round runs Fisher-Yates with the stream of each
 * round's own key. StartRounds caches orders in a map under one mutex. A null entry marks a round
 * being shuffled, so get waits on the condition variable while make shuffles without the lock,
 * then stores the order and wakes the waiters.
 */
#include "corpus/starts.hpp"

#include <utility>

namespace lorvane::corpus {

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
  // E.g. n = 3: entry 2 swaps with uniform(3), then entry 1 with uniform(2).
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[uniform(rng, i)]);
}

StartRounds::Order StartRounds::get(std::uint64_t round) {
  std::unique_lock lock{mutex_};
  for (;;) {
    const auto it = cache_.find(round);
    if (it == cache_.end()) return make(round, lock);
    // After waking, the loop looks again: the entry may now be filled, or erased by a failure or
    // forget_before, in which case this caller shuffles it.
    if (it->second) return it->second;
    ready_.wait(lock);
  }
}

void StartRounds::prepare(std::uint64_t round) {
  // Rounds at or past rounds_ are never prepared.
  if (round >= rounds_) return;
  std::unique_lock lock{mutex_};
  if (!cache_.contains(round)) make(round, lock);
}

void StartRounds::forget_before(std::uint64_t round) {
  std::lock_guard lock{mutex_};
  // Erases every key below round; callers holding those orders keep them through shared_ptr.
  cache_.erase(cache_.begin(), cache_.lower_bound(round));
}

StartRounds::Order StartRounds::make(std::uint64_t round, std::unique_lock<std::mutex>& lock) {
  // The null entry claims the round, so other callers wait instead of shuffling it twice.
  cache_.emplace(round, nullptr);
  lock.unlock();
  Order order;
  try {
    auto shuffled = std::make_shared<std::vector<std::uint32_t>>();
    shuffle_round(list_, seed_, round, *shuffled);
    order = std::move(shuffled);
  } catch (...) {
    lock.lock();
    // Dropping the claim lets a waiter retry the shuffle instead of waiting forever.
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

}  // namespace lorvane::corpus
