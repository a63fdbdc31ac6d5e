// A bit-exact replica of NumPy's legacy `RandomState` draws on the MT19937
// generator: the raw 32-bit stream, doubles, masked bounded integers (legacy
// `randint`), `uniform`, and the first items of the Fisher-Yates shuffle
// behind `permutation` and `choice(..., replace=False)`.
//
// Nothing here seeds: the state is read from a live `RandomState` with
// `get_state()`, advanced here, and written back with `set_state()`, so the
// Python generator and this replica never disagree about where the stream is.
// Pure C++, no Python object: it can be tested and benchmarked on its own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace quelvar::numpy_legacy_generator {

/// The 624-word Mersenne Twister state exactly as NumPy stores it.
struct MT19937 {
    static constexpr int state_words = 624;
    static constexpr int shift_words = 397;

    std::uint32_t key[state_words];  ///< the state words, as `get_state()[1]` lists them
    int position = state_words;      ///< index of the next word to use, `get_state()[2]`
    std::uint32_t tempered[state_words];  ///< the output word of each state word, made in one pass

    /// Takes over a state read from `get_state()`.
    void load(const std::uint32_t *words, int next_position) {
        for (int i = 0; i < state_words; ++i) key[i] = words[i];
        position = next_position;
        temper_all();
    }

    /// The output word of a state word, or of several at once, in place: a
    /// vector is never passed by value, whose calling convention would depend
    /// on the instruction set the caller was compiled for.
    template <typename Word>
    static void temper_in_place(Word &y) {
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= (y >> 18);
    }

    /// The output word of a state word.
    static std::uint32_t temper(std::uint32_t y) {
        temper_in_place(y);
        return y;
    }

    /// Tempering of every word at once: the same output as tempering one word
    /// per draw, in a loop the compiler can vectorise.
    void temper_all() {
        for (int i = 0; i < state_words; ++i) tempered[i] = temper(key[i]);
    }

    /// Regenerates all words once the previous block is used up.
    void regenerate() {
        regenerate_words(key, tempered);
        position = 0;
    }

    /// One regeneration of `key` in place, with each new word's output word
    /// into `out`. Word i reads words i + 1 and i + 397 (mod 624) as they were,
    /// or word i - 227 as already regenerated: both at least eight words away,
    /// so eight words are made at once with the same arithmetic, word for word.
    /// Compiled for processors with 256-bit integer vectors and for any other;
    /// the loader picks one.
    __attribute__((target_clones("avx2", "default"))) static void regenerate_words(std::uint32_t *key,
                                                                                   std::uint32_t *out) {
        constexpr std::uint32_t matrix = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
        typedef std::uint32_t Words __attribute__((vector_size(32)));
        // Each word is tempered as it is made, while it is still in a register.
        const auto eight = [&](int i, int far) {
            Words here, next, read_ahead;
            std::memcpy(&here, key + i, sizeof here);
            std::memcpy(&next, key + i + 1, sizeof next);
            std::memcpy(&read_ahead, key + far, sizeof read_ahead);
            const Words y = (here & upper) | (next & lower);
            Words made = read_ahead ^ (y >> 1) ^ (-(y & 1U) & matrix);
            std::memcpy(key + i, &made, sizeof made);
            temper_in_place(made);
            std::memcpy(out + i, &made, sizeof made);
        };
        const auto one = [&](int i, int far) {
            const std::uint32_t y = (key[i] & upper) | (key[(i + 1) % state_words] & lower);
            key[i] = key[far] ^ (y >> 1) ^ (-(y & 1U) & matrix);
            out[i] = temper(key[i]);
        };
        constexpr int first_part = state_words - shift_words;  // 227 words read ahead
        int i = 0;
        for (; i + 8 <= first_part; i += 8) eight(i, i + shift_words);
        for (; i < first_part; ++i) one(i, i + shift_words);
        for (; i + 8 <= state_words - 1; i += 8) eight(i, i - first_part);
        for (; i < state_words; ++i) one(i, i - first_part);
    }

    std::uint32_t next_uint32() {
        if (position >= state_words) regenerate();
        return tempered[position++];
    }

    /// A double in [0, 1) from 53 random bits, high word first.
    double next_double() {
        const std::int32_t high = static_cast<std::int32_t>(next_uint32() >> 5);
        const std::int32_t low = static_cast<std::int32_t>(next_uint32() >> 6);
        return (high * 67108864.0 + low) / 9007199254740992.0;
    }
};

/// The smallest all-ones bit mask that covers `value`.
inline std::uint64_t covering_mask(std::uint64_t value) {
    value |= value >> 1;
    value |= value >> 2;
    value |= value >> 4;
    value |= value >> 8;
    value |= value >> 16;
    value |= value >> 32;
    return value;
}

/// Largest bound the 32-bit draws below cover; larger bounds would need the
/// 64-bit stream, which callers here never reach.
constexpr std::uint64_t largest_32_bit_bound = 0xffffffffULL;

/// A uniform integer in [0, bound] by masked rejection on 32-bit words, as
/// legacy `randint` (`use_masked`) and the shuffle's interval draw both do.
/// A bound of 0 returns 0 without a draw.
inline std::uint32_t bounded_uint32(MT19937 &generator, std::uint32_t bound) {
    if (bound == 0) return 0;
    const std::uint32_t mask = static_cast<std::uint32_t>(covering_mask(bound));
    std::uint32_t value;
    while ((value = (generator.next_uint32() & mask)) > bound) {
    }
    return value;
}

/// Legacy `randint(low, high)` for a scalar result with high - low - 1 below 2**32.
inline std::int64_t randint(MT19937 &generator, std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - 1 - low);
    return low + static_cast<std::int64_t>(bounded_uint32(generator, static_cast<std::uint32_t>(span)));
}

/// Legacy `uniform(low, high)` once the range has been found finite.
inline double uniform(MT19937 &generator, double low, double range) {
    return low + range * generator.next_double();
}

/// The partner of every step of legacy `shuffle` over `count` items, drawn as
/// `bounded_uint32(i)` draws it: `partner[i]` for i from count − 1 down to 1.
/// The array is the calling thread's own and is reused by its next call.
///
/// The partners are found straight from the tempered words: a rejected word is
/// written and then overwritten, and the bound moves only on acceptance. The
/// mask of the bound changes only when the bound falls to half of it, so the
/// words are taken in runs of one mask, and within a run the only chain from
/// word to word is the bound's decrement. The rejection test depends on the
/// words alone, never on the items, so the swaps can follow in a second pass:
/// same draws, without a mispredicted branch for every rejected word.
inline const std::uint32_t *shuffle_partners(MT19937 &generator, std::size_t count) {
    thread_local std::vector<std::uint32_t> partner;
    partner.resize(count);
    std::uint32_t *out = partner.data();
    if (count < 2) return out;
    auto mask = static_cast<std::uint32_t>(covering_mask(count - 1));
    std::size_t bound = count - 1;
    while (bound >= 1) {
        if (generator.position >= MT19937::state_words) generator.regenerate();
        const std::uint32_t *words = generator.tempered + generator.position;
        const auto available = static_cast<std::size_t>(MT19937::state_words - generator.position);
        const std::size_t half = mask >> 1;
        std::size_t used = 0;
        const auto step = [&] {
            const std::uint32_t candidate = words[used++] & mask;
            out[bound] = candidate;
            bound -= static_cast<std::size_t>(candidate <= bound);
        };
        // Eight words at a time while eight acceptances cannot end the run: the
        // bound falls by one at most per word.
        while (used + 8 <= available && bound > half + 8) {
            step();
            step();
            step();
            step();
            step();
            step();
            step();
            step();
        }
        while (used < available && bound > half) step();
        if (bound <= half) mask = static_cast<std::uint32_t>(half);
        generator.position += static_cast<int>(used);
    }
    return out;
}

/// The first `keep` items of legacy `permutation(count)`, in some order, with
/// the generator advanced exactly as `permutation` advances it. `permutation`
/// shuffles `arange(count)` by swapping position i with `partner[i]` for i from
/// count − 1 down to 1. A swap at a position below `keep` only trades places
/// between two of the first `keep` items, so those swaps are drawn but not
/// made: callers that only need which items come first, not their order, save
/// them.
template <typename Index>
void permutation_head(MT19937 &generator, std::size_t count, std::size_t keep, std::vector<Index> &out) {
    out.resize(count);
    std::iota(out.begin(), out.end(), Index{0});
    const std::uint32_t *partner = shuffle_partners(generator, count);
    for (std::size_t i = count - 1; count >= 2 && i >= std::max<std::size_t>(keep, 1); --i)
        std::swap(out[i], out[partner[i]]);
}

}  // namespace quelvar::numpy_legacy_generator
