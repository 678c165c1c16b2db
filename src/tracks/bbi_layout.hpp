// The byte layout of the bigWig parts: little-endian fields, the chromosome
// B+ tree and the R-tree index of blocks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace keldra::tracks::bbi {

static_assert(std::endian::native == std::endian::little, "bigWig fields are written as in memory");

inline constexpr std::uint32_t BIGWIG_MAGIC = 0x888FFC26;
inline constexpr std::uint32_t CHROM_TREE_MAGIC = 0x78CA8C91;
inline constexpr std::uint32_t INDEX_MAGIC = 0x2468ACE0;
inline constexpr std::uint16_t VERSION = 4;
inline constexpr std::uint32_t TREE_BLOCK = 256;  // items per tree node
inline constexpr std::uint64_t HEADER_SIZE = 64;
inline constexpr std::uint64_t ZOOM_HEADER_SIZE = 24;
inline constexpr std::uint64_t SUMMARY_SIZE = 40;
inline constexpr std::uint64_t INDEX_HEADER_SIZE = 48;

class Bytes {
public:
    template <class T>
    void put(T value) {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        data.append(raw, sizeof(T));
    }
    void zeros(std::size_t count) { data.append(count, '\0'); }
    std::string data;
};

template <class T>
T get(const std::string& data, std::size_t at) {
    T value{};
    if (at + sizeof(T) <= data.size()) std::memcpy(&value, data.data() + at, sizeof(T));
    return value;
}

// One block of the file, as its index entry has it.
struct Leaf {
    std::uint32_t start_chrom, start, end_chrom, end;
    std::uint64_t offset, size;
};

// The R-tree over `leaves` (in file order), to be written at `at`;
// `data_end`: where the data it indexes ends.
std::string index_tree(const std::vector<Leaf>& leaves, std::uint64_t at, std::uint64_t data_end,
                       std::uint32_t items_per_slot);

struct Chrom {
    std::string name;
    std::uint32_t id, length;
};

// The B+ tree of the chromosomes by name, to be written at `at`.
std::string chrom_tree(std::vector<Chrom> chroms, std::uint64_t at);

}  // namespace keldra::tracks::bbi
