// Where walks start: anywhere (the module's uniform draw), uniformly among
// listed entities, or N times from each (listed) entity in a seeded order.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "graph.hpp"
#include "random.hpp"

namespace lorvane::corpus {

// The key of the --per-entity shuffle of round r (the tool's own rule, not
// a path stream's): the seed big-endian in bytes 0-7, r + 1 big-endian in
// bytes 8-15, zeros after. No path stream has such a key (a sampler's key,
// the blocks' too, is zero from byte 8 on).
std::array<std::uint8_t, 32> per_entity_round_key(std::uint64_t seed, std::uint64_t round) noexcept;

// Round r's order: `list` shuffled by Fisher-Yates (for i from n - 1 down to
// 1, swap entries i and uniform(i + 1)) with the stream of per_entity_round_key(seed, r).
void shuffle_round(std::span<const std::uint32_t> list, std::uint64_t seed, std::uint64_t round,
                   std::vector<std::uint32_t>& order);

// The start of every walk when each listed entity starts `rounds` walks:
// walk i starts at entry i mod n of round i div n. Rounds are shuffled once,
// by the first worker that needs one (or prepares it ahead), and shared.
class StartRounds {
 public:
  using Order = std::shared_ptr<const std::vector<std::uint32_t>>;

  StartRounds(std::span<const std::uint32_t> list, std::uint64_t seed, std::uint64_t rounds)
      : list_{list}, seed_{seed}, rounds_{rounds} {}

  std::uint64_t size() const noexcept { return list_.size(); }
  std::uint64_t rounds() const noexcept { return rounds_; }

  // Round r's order, shuffled now or by another worker that began it.
  Order get(std::uint64_t round);
  // Shuffles round r now if nobody has begun it (ahead of its need).
  void prepare(std::uint64_t round);
  // Lets go of the rounds before `round` (their holders keep them).
  void forget_before(std::uint64_t round);

 private:
  // Shuffles round r, which the caller has claimed.
  Order make(std::uint64_t round, std::unique_lock<std::mutex>& lock);

  std::span<const std::uint32_t> list_;
  std::uint64_t seed_, rounds_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::uint64_t, Order> cache_;  // a null order: being shuffled
};

// Follows the walks of one worker through the rounds: the start of walk i.
class RoundCursor {
 public:
  explicit RoundCursor(StartRounds& rounds) : rounds_{rounds} {}

  std::uint32_t start(std::uint64_t walk) {
    if (!order_ || walk != next_walk_ || entry_ == rounds_.size()) {  // a jump or a new round
      const std::uint64_t round = walk / rounds_.size();
      entry_ = walk - round * rounds_.size();
      if (!order_ || round != round_) order_ = rounds_.get(round_ = round);
    }
    next_walk_ = walk + 1;
    return (*order_)[entry_++];
  }

 private:
  StartRounds& rounds_;
  StartRounds::Order order_;
  std::uint64_t round_ = 0;
  std::uint64_t entry_ = 0;      // of the next walk in round_
  std::uint64_t next_walk_ = 0;  // the walk that entry_ belongs to
};

}  // namespace lorvane::corpus
