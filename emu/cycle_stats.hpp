// Call lengths of one measured function in a fixed amount of memory: the
// count, the extremes and the median of any number of calls.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace emu {

class CycleStats {
public:
    // Distinct lengths kept exactly; beyond that they are grouped into bins.
    static constexpr std::size_t max_distinct = 4096;

    void add(std::uint64_t cycles);

    std::uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::uint64_t min() const { return min_; }
    std::uint64_t max() const { return max_; }
    // The middle length (the mean of the two middle ones for an even count),
    // exact while exact(); else within bin_width() cycles of it.
    std::uint64_t median() const;
    bool exact() const { return shift_ == 0; }
    std::uint64_t bin_width() const { return std::uint64_t{1} << shift_; }

private:
    std::uint64_t at_rank(std::uint64_t rank) const;
    void coarsen();

    // (length >> shift_, calls), sorted by length.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bins_;
    std::size_t last_ = 0;  // the bin the last call went to
    unsigned shift_ = 0;
    std::uint64_t count_ = 0, min_ = 0, max_ = 0;
};

}  // namespace emu
