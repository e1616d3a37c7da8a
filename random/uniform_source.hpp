// The per-trajectory uniform stream: 32-bit MT19937 words, and doubles in [0, 1) built from
// two consecutive words.
//
// The generator works a block ahead: every 624 words it twists the whole state, tempers
// all outputs and converts every word pair to its double at once, in vectorised loops
// (random/mt19937_block.hpp, compiled for the processor's instructions by
// random/kernels.cpp). Reading a word or a double is then a load. The stream is
// exactly the one-word-at-a-time definition: words in order, each double from the next two
// words, however word and double reads are mixed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "random/kernels.hpp"
#include "random/mt19937_block.hpp"

namespace kestrune {

using mt19937::double_from_words;

class UniformSource {
public:
    static constexpr unsigned state_size = mt19937::block_size;

    explicit UniformSource(std::uint32_t seed) : stream_(new_stream()) {
        mt19937::seed_state(seed, state_);
        index_ = state_size;
    }

    // The source of a seed whose state mt19937::seed_state or seed_states has made.
    explicit UniformSource(const std::uint32_t* seeded_state) : stream_(new_stream()) {
        std::memcpy(state_, seeded_state, sizeof state_);
        index_ = state_size;
    }

    std::uint32_t next_u32() {
        if (index_ >= state_size) refill();
        return words_[index_++];
    }

    double next_double() {
        const std::uint64_t pair = ready_pair();
        if (pair < state_size / 2) {
            index_ += 2;
            return doubles_[pair];
        }
        return next_double_from_words();
    }

    // The doubles that the next calls of next_double will return, as far as the current
    // block holds them ready: ready_doubles() of them from ready_doubles_begin() on. None
    // are ready when the block is used up or an odd number of words has been read.
    // Looking at them consumes nothing; skip_doubles(n), n <= ready_doubles(), consumes
    // the first n as n calls of next_double would.
    std::size_t ready_doubles() const {
        const std::uint64_t pair = ready_pair();
        return pair < state_size / 2 ? state_size / 2 - pair : 0;
    }
    const double* ready_doubles_begin() const { return doubles_ + (index_ >> 1); }
    void skip_doubles(std::size_t n) { index_ += 2 * n; }

    // Makes the next block at once when the current one is used up, so that its doubles
    // can be looked at before any of them is read. The stream is unchanged.
    void refill_if_used_up() {
        if (index_ >= state_size) refill();
    }
    // The blocks made so far: what a reader computes from the doubles of a block stays
    // valid for as long as the stream and the count are the same.
    std::uint64_t block_count() const { return blocks_; }
    // A number no other source made in this process has (a copy keeps it: it holds the same
    // stream, block for block). A source's address is no such name: a source made after
    // another one is freed may take its place.
    std::uint64_t stream() const { return stream_; }
    // All the doubles of the current block, and the place of the next one to be read
    // (meaningful while ready_doubles() is not 0).
    const double* block_doubles() const { return doubles_; }
    std::size_t block_position() const { return index_ >> 1; }

private:
    static std::uint64_t new_stream() {
        static std::atomic<std::uint64_t> made{0};
        return made.fetch_add(1, std::memory_order_relaxed);
    }

    // The index rotated right by one: an even index 2j becomes j, an odd one lands far
    // beyond the block, so that one comparison tells whether a whole pair is ready.
    std::uint64_t ready_pair() const { return (index_ >> 1) | (index_ << 63); }

    // At the end of a block, or when a pair straddles two words read apart.
    [[gnu::noinline]] double next_double_from_words() {
        const std::uint32_t low = next_u32();
        const std::uint32_t high = next_u32();
        return double_from_words(low, high);
    }

    [[gnu::noinline]] void refill() {
        best_kernels().next_block(state_, words_, doubles_);
        index_ = 0;
        ++blocks_;
    }

    std::uint32_t state_[state_size];
    std::uint32_t words_[state_size];        // tempered outputs of the current block
    double doubles_[state_size / 2];         // doubles_[j] is made of words_[2j], words_[2j + 1]
    // Position of the next word, 0 to 624 (624: the block is used up). 64 bits wide for
    // the rotation in ready_pair, and of a type that no store of a 32-bit count can alias,
    // so that a caller's loop may keep it in a register.
    std::uint64_t index_;
    std::uint64_t blocks_ = 0;
    std::uint64_t stream_;
};

}  // namespace kestrune
