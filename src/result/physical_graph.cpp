#include "result/physical_graph.hpp"

#include <algorithm>

namespace libzor {

QubitAdjacency::QubitAdjacency(const std::vector<std::vector<uint32_t>>& lists) : size_(lists.size()) {
  for (std::size_t id = 0; id < lists.size(); ++id) {
    if (lists[id].empty()) continue;
    ids_.push_back(static_cast<uint32_t>(id));
    neighbours_.insert(neighbours_.end(), lists[id].begin(), lists[id].end());
    starts_.push_back(neighbours_.size());
  }
}

QubitAdjacency::QubitAdjacency(uint64_t size, std::vector<std::pair<uint32_t, std::vector<uint32_t>>> entries)
    : size_(size) {
  // Of two entries for one id, the later one holds.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.second.size();
  neighbours_.reserve(total);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& [id, neighbours] = entries[k];
    if (neighbours.empty() || (k + 1 < entries.size() && entries[k + 1].first == id)) continue;
    ids_.push_back(id);
    neighbours_.insert(neighbours_.end(), neighbours.begin(), neighbours.end());
    starts_.push_back(neighbours_.size());
  }
}

std::span<const uint32_t> QubitAdjacency::operator[](uint64_t id) const {
  const auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (found == ids_.end() || *found != id) return {};
  return entry(static_cast<std::size_t>(found - ids_.begin()));
}

}  // namespace libzor
