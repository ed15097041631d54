// Sorting records through their indices. A record of many strings makes each
// step of a sort a long move, and the sort's code many times larger; the
// indices are sorted instead and every record is then moved once.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace tolv {

// Rearranges items so that position k holds what was at order[k], moving
// each record once: every cycle of the permutation is walked with one record
// held aside. order is used up.
template <typename Item>
void putInOrder(std::vector<Item>& items, std::vector<std::size_t>& order) {
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (order[start] == start) continue;
    Item held = std::move(items[start]);
    std::size_t k = start;
    while (order[k] != start) {
      const std::size_t next = order[k];
      items[k] = std::move(items[next]);
      order[k] = k;
      k = next;
    }
    items[k] = std::move(held);
    order[k] = k;
  }
}

// Sorts items by key(item) (best a std::tie of members, so nothing is
// copied); items with equal keys keep their order.
template <typename Item, typename Key>
void sortByKey(std::vector<Item>& items, Key key) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto byKey = key(items[a]) <=> key(items[b]);
    return byKey < 0 || (byKey == 0 && a < b);
  });
  putInOrder(items, order);
}

}  // namespace tolv
