#include "emu/cycle_stats.hpp"

#include <algorithm>

namespace emu {

void CycleStats::add(std::uint64_t cycles) {
    if (count_ == 0) {
        min_ = max_ = cycles;
    } else {
        min_ = std::min(min_, cycles);
        max_ = std::max(max_, cycles);
    }
    ++count_;
    const std::uint64_t key = cycles >> shift_;
    // Calls of one function mostly repeat the length before.
    if (last_ < bins_.size() && bins_[last_].first == key) {
        ++bins_[last_].second;
        return;
    }
    auto it = std::lower_bound(bins_.begin(), bins_.end(), key,
                               [](const auto& b, std::uint64_t k) { return b.first < k; });
    if (it != bins_.end() && it->first == key) {
        ++it->second;
        last_ = static_cast<std::size_t>(it - bins_.begin());
        return;
    }
    last_ = static_cast<std::size_t>(bins_.insert(it, {key, 1}) - bins_.begin());
    if (bins_.size() > max_distinct) coarsen();
}

// Halves the resolution until the bins fit again.
void CycleStats::coarsen() {
    while (bins_.size() > max_distinct) {
        ++shift_;
        std::size_t out = 0;
        for (std::size_t i = 0; i < bins_.size(); ++i) {
            const std::uint64_t key = bins_[i].first >> 1;
            if (out > 0 && bins_[out - 1].first == key) {
                bins_[out - 1].second += bins_[i].second;
            } else {
                bins_[out++] = {key, bins_[i].second};
            }
        }
        bins_.resize(out);
    }
    last_ = 0;
}

// The length of the call at `rank` (0-based) in sorted order; a binned length
// is the middle of its bin, kept within the extremes seen.
std::uint64_t CycleStats::at_rank(std::uint64_t rank) const {
    std::uint64_t seen = 0;
    for (const auto& [key, calls] : bins_) {
        seen += calls;
        if (rank < seen) {
            if (shift_ == 0) return key;
            const std::uint64_t mid = (key << shift_) + (bin_width() >> 1);
            return std::clamp(mid, min_, max_);
        }
    }
    return max_;
}

std::uint64_t CycleStats::median() const {
    if (count_ == 0) return 0;
    const std::uint64_t n = count_;
    if (n % 2) return at_rank(n / 2);
    return (at_rank(n / 2 - 1) + at_rank(n / 2)) / 2;
}

}  // namespace emu
