/*
 * Lays out two search trees of a bigWig-style file as byte strings: index_tree() over data blocks
 * in order, and chrom_tree() over names. Both settle the node sizes first, compute where each
 * level will start, then write the levels root first, so that parents can point to children not
 * yet written. This holds only while the writing order and node sizes match level_offsets() and
 * short nodes are padded with zeros. Offsets count from the same origin as `at`, which must be
 * where the string will be placed.
 */
#include "bbi_layout.hpp"

#include <algorithm>

namespace keldra::tracks::bbi {
namespace {

// Nodes per level of a tree over `items` with `fanout` items a node, the
// leaves first; there is always one leaf, if empty.
std::vector<std::uint64_t> level_counts(std::uint64_t items, std::uint64_t fanout) {
    // Both divisions round up: 10 items at 4 a node give 3 leaves and then 1 root. A fanout of 1
    // with more than one item would never shrink, so callers must not pass that.
    std::vector<std::uint64_t> counts{std::max<std::uint64_t>(1, (items + fanout - 1) / fanout)};
    while (counts.back() > 1) counts.push_back((counts.back() + fanout - 1) / fanout);
    return counts;
}

// Where each level starts when the root level comes first at `at`.
std::vector<std::uint64_t> level_offsets(const std::vector<std::uint64_t>& counts, std::uint64_t at,
                                         std::uint64_t leaf_node, std::uint64_t inner_node) {
    std::vector<std::uint64_t> offsets(counts.size());
    // Runs from the root down to the leaves, though counts has the leaves first: counts {3, 1} put
    // the root at `at` and the leaves one inner node later.
    for (std::size_t level = counts.size(); level-- > 0;) {
        offsets[level] = at;
        at += counts[level] * (level == 0 ? leaf_node : inner_node);
    }
    return offsets;
}

// Leaves (or chromosomes) under one node of each level.
std::vector<std::uint64_t> level_spans(std::size_t levels, std::uint64_t fanout) {
    std::vector<std::uint64_t> spans(levels, fanout);
    for (std::size_t level = 1; level < levels; ++level) spans[level] = spans[level - 1] * fanout;
    return spans;
}

}  // namespace

std::string index_tree(const std::vector<Leaf>& leaves, std::uint64_t at, std::uint64_t data_end,
                       std::uint32_t items_per_slot) {
    constexpr std::uint64_t LEAF_ITEM = 32, INNER_ITEM = 24;
    const std::uint64_t count = leaves.size();
    Bytes out;
    out.put(INDEX_MAGIC);
    out.put(TREE_BLOCK);
    out.put(count);
    // An empty index writes zero bounds, and the loop below still gives one leaf node with no
    // items, filled up with padding.
    out.put(count ? leaves.front().start_chrom : 0u);
    out.put(count ? leaves.front().start : 0u);
    out.put(count ? leaves.back().end_chrom : 0u);
    out.put(count ? leaves.back().end : 0u);
    out.put(data_end);
    out.put(items_per_slot);
    out.put(0u);
    const std::uint64_t leaf_node = 4 + TREE_BLOCK * LEAF_ITEM;
    const std::uint64_t inner_node = 4 + TREE_BLOCK * INNER_ITEM;
    const auto counts = level_counts(count, TREE_BLOCK);
    const auto offsets = level_offsets(counts, at + INDEX_HEADER_SIZE, leaf_node, inner_node);
    const auto span = level_spans(counts.size(), TREE_BLOCK);
    for (std::size_t level = counts.size(); level-- > 0;) {
        for (std::uint64_t node = 0; node < counts[level]; ++node) {
            if (level == 0) {
                const std::uint64_t first = node * TREE_BLOCK;
                const std::uint64_t last = std::min(count, first + TREE_BLOCK);
                out.put<std::uint8_t>(1);
                out.put<std::uint8_t>(0);
                out.put(static_cast<std::uint16_t>(last - first));
                for (std::uint64_t i = first; i < last; ++i) {
                    const Leaf& leaf = leaves[i];
                    out.put(leaf.start_chrom);
                    out.put(leaf.start);
                    out.put(leaf.end_chrom);
                    out.put(leaf.end);
                    out.put(leaf.offset);
                    out.put(leaf.size);
                }
                out.zeros((TREE_BLOCK - (last - first)) * LEAF_ITEM);
                continue;
            }
            const std::uint64_t first = node * TREE_BLOCK;
            const std::uint64_t last = std::min(counts[level - 1], first + TREE_BLOCK);
            const std::uint64_t child_node = level == 1 ? leaf_node : inner_node;
            out.put<std::uint8_t>(0);
            out.put<std::uint8_t>(0);
            out.put(static_cast<std::uint16_t>(last - first));
            for (std::uint64_t child = first; child < last; ++child) {
                // span[level - 1] is what one full child covers: with 4 a node, child 2 of the
                // lowest inner level starts at leaf 8. Taking the bounds from just the first and
                // last leaf relies on leaves being in order, with the last reaching furthest.
                const std::uint64_t from = child * span[level - 1];
                const std::uint64_t to = std::min(count, from + span[level - 1]);
                out.put(leaves[from].start_chrom);
                out.put(leaves[from].start);
                out.put(leaves[to - 1].end_chrom);
                out.put(leaves[to - 1].end);
                out.put(offsets[level - 1] + child * child_node);
            }
            out.zeros((TREE_BLOCK - (last - first)) * INNER_ITEM);
        }
    }
    // Moved explicitly, as a member of a local object would otherwise be copied.
    return std::move(out.data);
}

// Sorts its own copy, so the caller's order stays as it was; each id travels with its name.
std::string chrom_tree(std::vector<Chrom> chroms, std::uint64_t at) {
    // By name, byte by byte, as readers search it.
    std::sort(chroms.begin(), chroms.end(),
              [](const Chrom& a, const Chrom& b) { return a.name < b.name; });
    const std::uint64_t count = chroms.size();
    std::uint32_t key = 1;
    for (const Chrom& chrom : chroms) key = std::max(key, static_cast<std::uint32_t>(chrom.name.size()));
    // Up to TREE_BLOCK names fit a single leaf. The lower bound of 1 keeps an empty list from
    // dividing by zero in level_counts().
    const std::uint32_t block = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(count, 1, TREE_BLOCK));
    Bytes out;
    out.put(CHROM_TREE_MAGIC);
    out.put(block);
    out.put(key);
    out.put(8u);  // value: id and length
    out.put(count);
    out.put(std::uint64_t{0});
    const std::uint64_t item = key + 8;
    const std::uint64_t node_size = 4 + block * item;
    const auto counts = level_counts(count, block);
    const auto offsets = level_offsets(counts, at + 32, node_size, node_size);
    const auto span = level_spans(counts.size(), block);
    auto put_key = [&](const std::string& name) {
        out.data += name;
        out.zeros(key - name.size());
    };
    for (std::size_t level = counts.size(); level-- > 0;) {
        const std::uint64_t below = level == 0 ? count : counts[level - 1];
        for (std::uint64_t node = 0; node < counts[level]; ++node) {
            const std::uint64_t first = node * block;
            const std::uint64_t last = std::min(below, first + block);
            out.put<std::uint8_t>(level == 0 ? 1 : 0);
            out.put<std::uint8_t>(0);
            out.put(static_cast<std::uint16_t>(last - first));
            for (std::uint64_t i = first; i < last; ++i) {
                if (level == 0) {
                    put_key(chroms[i].name);
                    out.put(chroms[i].id);
                    out.put(chroms[i].length);
                } else {
                    // An inner entry's key is the first name under that child, so a search goes
                    // down into the last child whose key is not above the name sought.
                    put_key(chroms[i * span[level - 1]].name);
                    out.put(offsets[level - 1] + i * node_size);
                }
            }
            out.zeros((block - (last - first)) * item);
        }
    }
    return std::move(out.data);
}

}  // namespace keldra::tracks::bbi
