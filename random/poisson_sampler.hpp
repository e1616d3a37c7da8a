// Poisson variates for one fixed mean: the product of uniforms below 12
// (random/product_method.hpp), one draw at a time or, on a processor with vectors, many at
// a time from tables of each block (random/bulk_walks.hpp); and from 12 on a rejection
// method (random/rejection_method.hpp). The sampler chooses among them by the mean; every
// choice gives the same variates from the same stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/math.hpp"
#include "random/bulk_walks.hpp"
#include "random/draw_lengths.hpp"
#include "random/kernels.hpp"
#include "random/product_method.hpp"
#include "random/rejection_method.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {

class PoissonSampler {
public:
    static constexpr double rejection_from = 12.0;

    // `kernels`: the instructions the sampler's tables of draws in bulk and its rejection
    // method are compiled for (generic: no draws in bulk); by default the best the
    // processor has.
    explicit PoissonSampler(double mean, const Kernels& kernels = best_kernels())
        : mean_(mean), kernels_(&kernels) {
        if (!(mean >= rejection_from)) {  // a not-a-number mean takes the product method
            mean_term_ = platform::exp(-mean);
            method_ = product_method_for(mean);
            zero_draws_common_ = !(mean > zero_run_below);
            choose_bulk_method(mean);
            return;
        }
        method_ = Method::rejection;
        rejection_ = rejection_constants(mean);
        mean_term_ = rejection_.log_mean;
    }

    std::uint32_t draw(UniformSource& source) {
        switch (method_) {
            case Method::product_window_3: return draw_product<3>(mean_term_, source);
            case Method::product_window_5: return draw_product<5>(mean_term_, source);
            // A call, which costs little beside a rejection draw, so that draw() stays small
            // where the product method's loop is inlined.
            case Method::rejection: return kernels_->draw_rejection(rejection_, normal_, source);
            case Method::product: break;
        }
        return draw_product<1>(mean_term_, source);
    }

    // Whether every draw returns 0: the product method where e^-mean is 1 or more, or not a
    // number (a mean of 0 or less, one too small to change e^-mean, or not a number), which
    // no uniform exceeds.
    bool draws_only_zero() const { return method_ != Method::rejection && !(mean_term_ < 1.0); }

    // Draws in bulk. Where the method allows it (the product method for small means, on
    // a processor with vectors), draws are taken many at a time from a table made once per
    // block of the source, and counted by value instead of returned: a Tally holds, for
    // every k below tally_values(), how many draws returned k (for_each_count reads it). The
    // draws, and the doubles each consumes, are those that draw() would make one by one.
    bool draws_in_bulk() const { return bulk_ != Bulk::none; }

    using Tally = draw_lengths::Tally;
    unsigned tally_values() const { return 2 * bulk_window_; }
    // The most draws one tally may count.
    std::uint32_t tally_room() const {
        const unsigned last = 64u - (bulk_window_ - 1u) * tally_bits();
        return last >= 32 ? 0xffffffffu : (1u << last) - 1u;
    }
    // Calls counted(k, count) for every k the tally counts at least once, in increasing k.
    // Only where draws_in_bulk().
    template <typename Counted>
    void for_each_count(const Tally& tally, Counted counted) const {
        const unsigned bits = tally_bits();
        const std::uint64_t field = (std::uint64_t{1} << bits) - 1u;  // bits is at most 32
        const std::uint64_t words[2] = {tally.short_draws, tally.long_draws};
        for (unsigned w = 0; w < 2; ++w) {
            std::uint64_t word = words[w];
            for (unsigned k = w * bulk_window_; word != 0; ++k, word >>= bits) {
                const auto count = static_cast<std::uint32_t>(word & field);
                if (count != 0) counted(k, count);
            }
        }
    }

    // Makes up to `wanted` draws and adds them to `tally`; returns how many it made.
    // Fewer than `wanted` means that the next draw is one for draw(): a draw that runs
    // past the end of the source's block, or of tally_values() or more.
    std::uint32_t take_draws(UniformSource& source, std::uint32_t wanted, Tally& tally) {
        // The zero-run walk counts whole words of draws where a call that begins a block
        // wants two words of them or more; for fewer, the second mask costs more than it
        // saves.
        const bool whole_words = bulk_ == Bulk::runs && wanted >= 2 * 64;
        if (!start_bulk(source, whole_words)) return 0;
        const draw_lengths::BlockWalk walk{source.block_doubles(), mean_term_};
        const std::size_t start = source.block_position();
        draw_lengths::WalkPosition at{start, 0, tally};
        switch (bulk_) {
            case Bulk::runs:
                draw_lengths::walk_zero_runs(zero_runs_, longer_ready_, walk, wanted, at,
                                             kernels_->walk_zero_run_words);
                break;
            case Bulk::masks:
                draw_lengths::walk_masks(masks_, walk, wanted, at, kernels_->walk_draw_mask_words);
                break;
            case Bulk::window_4: draw_lengths::walk_table<4, false>(walk_, walk, wanted, at); break;
            case Bulk::window_6: draw_lengths::walk_table<6, false>(walk_, walk, wanted, at); break;
            case Bulk::window_8: draw_lengths::walk_table<8, false>(walk_, walk, wanted, at); break;
            case Bulk::window_4_pairs: draw_lengths::walk_table<4, true>(walk_, walk, wanted, at); break;
            case Bulk::window_6_pairs: draw_lengths::walk_table<6, true>(walk_, walk, wanted, at); break;
            case Bulk::none: return 0;
        }
        tally = at.tally;
        source.skip_doubles(at.place - start);
        return at.taken;
    }

    // Whether single draws are read off the table of draw lengths (see draw_told).
    bool tells_single_draws() const { return bulk_ != Bulk::none && bulk_ != Bulk::runs; }

    // The next draw, read off the table where it tells it: the draw, and the doubles it
    // consumes, are those of draw(), without the product loop's exit, which the processor
    // mispredicts about once a draw. Only where tells_single_draws().
    std::uint32_t draw_told(UniformSource& source) {
        if (bulk_ == Bulk::masks) {
            if (start_bulk(source)) {
                const std::size_t p = source.block_position();
                const unsigned place = p % 64;
                if (((masks_.untold[p / 64] >> place) & 1u) == 0) [[likely]] {
                    const auto k = static_cast<std::uint32_t>(
                        ((masks_.at_least_1[p / 64] >> place) & 1u) +
                        ((masks_.at_least_2[p / 64] >> place) & 1u));
                    source.skip_doubles(k + 1);
                    return k;
                }
            }
            return draw(source);
        }
        if (start_bulk(source)) {
            const std::size_t p = source.block_position();
            const auto end = static_cast<std::size_t>(walk_.next[p]);
            if (end != p) [[likely]] {
                source.skip_doubles(end - p);
                return static_cast<std::uint32_t>(end - p - 1);
            }
        }
        return draw(source);
    }

    // Whether most draws return 0, so that runs of them are worth taking in one go with
    // take_zero_draws.
    bool zero_draws_common() const { return zero_draws_common_; }

    // Takes the next draws that return 0, at most `limit` of them, and returns how many it
    // took; the draw after them is left to draw(). Only for the product method.
    std::uint32_t take_zero_draws(UniformSource& source, std::uint32_t limit) const {
        return kestrune::take_zero_draws(mean_term_, source, limit);
    }

    double mean() const { return mean_; }
    // e^-mean for the product method, ln of the mean for the rejection method.
    double mean_term() const { return mean_term_; }
    // The rejection method's constants; only for a mean of rejection_from or more.
    const RejectionConstants& rejection() const { return rejection_; }

private:
    // The ways of taking a draw; every product method gives the same variates, and the
    // mean decides which one is fastest (see draw_product).
    enum class Method : unsigned char { product, product_window_3, product_window_5, rejection };
    // The ways of taking draws in bulk, each with its table: runs of zero draws, masks of
    // draws of 0, 1 and 2 (a window of 3 doubles), or a walk over draw lengths told within
    // a window of 4 to 8 doubles. The _pairs forms walk two draws a step (see
    // draw_lengths::WalkTable).
    enum class Bulk : unsigned char {
        none, runs, masks, window_4, window_6, window_8, window_4_pairs, window_6_pairs
    };

    // Crossovers measured: a window pays where the number of factors varies most from draw
    // to draw; below about 0.6 nearly every draw takes one double, and above about 3.5 a
    // draw needs more doubles than a window holds.
    static Method product_method_for(double mean) {
        if (mean >= 0.6 && mean < 1.25) return Method::product_window_3;
        if (mean >= 1.25 && mean < 3.5) return Method::product_window_5;
        return Method::product;
    }

    // Up to this mean (P(0) of 0.74 or more), runs of zero draws are long enough that
    // scanning for their end beats drawing them one by one.
    static constexpr double zero_run_below = 0.3;

    // Crossovers measured of the bulk methods: a wider window makes long draws rarer and
    // the table dearer. A mean that is 0 or less, or not a number, never changes a count
    // and keeps the plain method.
    void choose_bulk_method(double mean) {
        if (kernels_->fill_walk_4 == nullptr || !(mean > 0.0)) return;
        // `paired`: the form that walks two draws a step, where the table has pairs.
        struct Choice { double up_to; Bulk bulk; Bulk paired; unsigned window; };
        constexpr Choice choices[] = {{0.2, Bulk::runs, Bulk::runs, 2},
                                      {0.9, Bulk::masks, Bulk::masks, 3},
                                      {1.6, Bulk::window_4, Bulk::window_4_pairs, 4},
                                      {2.6, Bulk::window_6, Bulk::window_6_pairs, 6},
                                      {3.5, Bulk::window_8, Bulk::window_8, 8}};
        for (const Choice& choice : choices) {
            if (mean <= choice.up_to) {
                bulk_ = kernels_->walk_pairs ? choice.paired : choice.bulk;
                bulk_window_ = choice.window;
                return;
            }
        }
    }

    // ceil(64 / window), as draw_lengths::tally_bits.
    unsigned tally_bits() const { return (64u + bulk_window_ - 1u) / bulk_window_; }

    // Readies the source and this sampler's table of the source's current block;
    // false where no draw can be taken from the table. `whole_words`: the caller wants
    // enough draws to count runs of zero draws a word of the mask at a time.
    bool start_bulk(UniformSource& source, bool whole_words = false) {
        if (bulk_ == Bulk::none) return false;
        source.refill_if_used_up();
        if (source.ready_doubles() == 0) return false;  // an odd number of words was read
        if (table_stream_ == source.stream() && table_block_ == source.block_count()) return true;
        table_stream_ = source.stream();
        table_block_ = source.block_count();
        const double* const u = source.block_doubles();
        switch (bulk_) {
            case Bulk::runs:
                // The second mask only where the walk will read it: without it, the
                // block's draws are walked run by run.
                if (whole_words) {
                    kernels_->fill_zero_runs_and_longer(u, mean_term_, zero_runs_);
                } else {
                    kernels_->fill_zero_runs(u, mean_term_, zero_runs_);
                }
                longer_ready_ = whole_words;
                break;
            case Bulk::window_4:
            case Bulk::window_4_pairs: kernels_->fill_walk_4(u, mean_term_, walk_); break;
            case Bulk::window_6:
            case Bulk::window_6_pairs: kernels_->fill_walk_6(u, mean_term_, walk_); break;
            case Bulk::window_8: kernels_->fill_walk_8(u, mean_term_, walk_); break;
            case Bulk::masks: kernels_->fill_draw_masks(u, mean_term_, masks_); break;
            case Bulk::none: return false;
        }
        return true;
    }

    double mean_;
    double mean_term_;
    const Kernels* kernels_;
    Method method_;
    bool zero_draws_common_ = false;
    Bulk bulk_ = Bulk::none;
    unsigned bulk_window_ = 1;
    StandardNormal normal_;
    RejectionConstants rejection_{};
    // The stream and block the table below describes; block 0 is none (a source makes its
    // first block before any table is made of it).
    std::uint64_t table_stream_ = 0;
    std::uint64_t table_block_ = 0;
    bool longer_ready_ = false;  // whether zero_runs_.longer describes that block too
    union {
        draw_lengths::WalkTable walk_;
        draw_lengths::ZeroRunMask zero_runs_;
        draw_lengths::DrawMasks masks_;
    };
};

}  // namespace kestrune
