// Poisson variates for one fixed mean: the product of uniforms below 12, and above that a
// rejection method over a normal core, three single points and an exponential tail.
//
// Arithmetic contract: IEEE double, one rounding per operation, in the grouping written.
// The build forbids FMA contraction and reassociation; none of these expressions may be
// regrouped, or the stream of variates changes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/math.hpp"
#include "random/draw_lengths.hpp"
#include "random/standard_normal.hpp"
#include "random/uniform_source.hpp"

namespace kestrune {

class PoissonSampler {
public:
    static constexpr double rejection_from = 12.0;

    // `isa`: the instructions beyond generic x86-64 the sampler may use, for the tables of
    // draws in bulk and for the rejection method (none: no bulk draws, and the rejection
    // method as the generic build compiles it); by default the best the processor has.
    explicit PoissonSampler(double mean, draw_lengths::Isa isa = draw_lengths::best_isa())
        : mean_(mean) {
        if (!(mean >= rejection_from)) {  // a not-a-number mean takes the product method
            mean_term_ = platform::exp(-mean);
            method_ = product_method_for(mean);
            zero_draws_common_ = !(mean > zero_run_below);
            choose_bulk_method(mean, isa);
            return;
        }
        method_ = isa != draw_lengths::Isa::none && draw_lengths::isa_available(isa)
                      ? Method::rejection_avx2
                      : Method::rejection;
        constexpr double quarter_pi = 0.7853981633974483;
        const double m = platform::floor(mean);
        mean_term_ = platform::log(mean);  // ln of the mean itself, not of m
        log_fact_m_ = platform::lgamma(1.0 + m);
        sqrt_m_ = platform::sqrt(m);
        const double delta = platform::sqrt(platform::log((m * 32.0) / quarter_pi) * (m + m));
        const double s = delta < m ? delta : m;
        const double d = platform::round(s);
        tail_start_ = d;
        const double cx = d + (m + m);
        right_scale_ = platform::sqrt(0.5 * cx);
        inv_cx_ = 1.0 / cx;
        right_area_ = platform::exp(inv_cx_) * platform::sqrt(quarter_pi * cx);
        const double t = ((d * 0.5) + 1.0) * (inv_cx_ * (-d));
        tail_area_ = ((cx + cx) * platform::exp(t)) / d;

        // The region bounds are the same for every draw.
        floor_mean_ = m;
        c1_ = 1.2533141373155003 * sqrt_m_;  // the double nearest sqrt(pi/2)
        c2_ = c1_ + right_area_;
        c3_ = c2_ + 1.0;
        c4_ = c3_ + 1.0;
        c5_ = c4_ + 1.0129030479320018;  // the double nearest e^(1/78)
        c_ = c5_ + tail_area_;
        cx2_ = ((m + m) + d) * 2.0;

        // Nearly every candidate lies within a few standard deviations of m; their ln Γ
        // comes from this table, made of the very lgamma calls the draws would make.
        // Candidates below -m are rejected before their ln Γ is needed.
        for (int j = 0; j < 2 * log_fact_reach; ++j) {
            const double x = static_cast<double>(j - log_fact_reach);
            log_fact_near_m_[static_cast<std::size_t>(j)] =
                x < -m ? 0.0 : platform::lgamma(1.0 + (x + m));
        }
    }

    std::uint32_t draw(UniformSource& source) {
        switch (method_) {
            case Method::product_window_3: return draw_product<3>(source);
            case Method::product_window_5: return draw_product<5>(source);
            case Method::rejection: return draw_rejection_generic(source);
            case Method::rejection_avx2: return draw_rejection_avx2(source);
            case Method::product: break;
        }
        return draw_product<1>(source);
    }

    // Draws in bulk. Where the method allows it (the product method for small means, on
    // a processor with AVX2), draws are taken many at a time from a table made once per
    // block of the source, and counted by value instead of returned: a Tally holds, for
    // every k below tally_values(), how many draws returned k (for_each_count reads it). The
    // draws, and the doubles each consumes, are those that draw() would make one by one.
    bool draws_in_bulk() const { return bulk_ != Bulk::none; }

    // Counts of the values below the table's window, and of the window's next as many:
    // the count of k sits in tally_bits() bits from bit (k mod window) * tally_bits() on,
    // the last one of each word in what is left of its 64 bits.
    struct Tally {
        std::uint64_t short_draws;
        std::uint64_t long_draws;
    };
    unsigned tally_values() const { return 2 * bulk_window_; }
    // The most draws one tally may count.
    std::uint32_t tally_room() const {
        const unsigned last = 64u - (bulk_window_ - 1u) * tally_bits();
        return last >= 32 ? 0xffffffffu : (1u << last) - 1u;
    }
    // Calls counted(k, count) for every k the tally counts at least once, in increasing k.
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
        switch (bulk_) {
            case Bulk::runs: return walk_zero_runs(source, wanted, tally);
            case Bulk::masks: return walk_masks(source, wanted, tally);
            case Bulk::window_4: return walk_table<4>(source, wanted, tally);
            case Bulk::window_6: return walk_table<6>(source, wanted, tally);
            case Bulk::window_8: return walk_table<8>(source, wanted, tally);
            case Bulk::window_4_pairs: return walk_table<4, true>(source, wanted, tally);
            case Bulk::window_6_pairs: return walk_table<6, true>(source, wanted, tally);
            case Bulk::none: break;
        }
        return 0;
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

    // Whether every draw returns 0: the product method where e^-mean is 1 or more, or not a
    // number (a mean of 0 or less, one too small to change e^-mean, or not a number), which
    // no uniform exceeds.
    bool draws_only_zero() const {
        return method_ != Method::rejection && method_ != Method::rejection_avx2 &&
               !(mean_term_ < 1.0);
    }

    // Whether most draws return 0, so that runs of them are worth taking in one go with
    // take_zero_draws.
    bool zero_draws_common() const { return zero_draws_common_; }

    // Takes the next draws that return 0, at most `limit` of them, and returns how many it
    // took. A product-method draw returns 0 exactly when its first double is at most
    // e^-mean, and then consumes that double alone, so a run of such draws is a run of
    // small doubles: the scan stops at the first draw that would return more, which is
    // left to draw(), or where the block's ready doubles end. Only for the product method.
    std::uint32_t take_zero_draws(UniformSource& source, std::uint32_t limit) const {
        const std::size_t ready = source.ready_doubles();
        const std::size_t n = ready < limit ? ready : limit;
        const double* u = source.ready_doubles_begin();
        std::size_t taken = 0;
        while (taken < n && !(u[taken] > mean_term_)) ++taken;
        source.skip_doubles(taken);
        return static_cast<std::uint32_t>(taken);
    }

    double mean() const { return mean_; }
    double mean_term() const { return mean_term_; }
    double log_fact_m() const { return log_fact_m_; }
    double sqrt_m() const { return sqrt_m_; }
    double tail_start() const { return tail_start_; }
    double right_scale() const { return right_scale_; }
    double inv_cx() const { return inv_cx_; }
    double right_area() const { return right_area_; }
    double tail_area() const { return tail_area_; }

private:
    // The ways of taking a draw; every product method gives the same variates, and the
    // mean decides which one is fastest (see draw_product).
    enum class Method : unsigned char {
        product, product_window_3, product_window_5, rejection, rejection_avx2
    };
    // The ways of taking draws in bulk, each with its table: runs of zero draws, masks of
    // draws of 0, 1 and 2 (a window of 3 doubles), or a walk over draw lengths told within
    // a window of 4 to 8 doubles. The _pairs forms walk two draws a step (see
    // draw_lengths::WalkTable).
    enum class Bulk : unsigned char {
        none, runs, masks, window_4, window_6, window_8, window_4_pairs, window_6_pairs
    };

    // Measured crossovers: a window pays where the number of factors varies most from
    // draw to draw; below about 0.6 nearly every draw takes one double, and above about
    // 3.5 a draw needs more doubles than a window holds.
    static Method product_method_for(double mean) {
        if (mean >= 0.6 && mean < 1.25) return Method::product_window_3;
        if (mean >= 1.25 && mean < 3.5) return Method::product_window_5;
        return Method::product;
    }

    // Measured: up to this mean (P(0) of 0.74 or more), runs of zero draws are long enough
    // that scanning for their end beats drawing them one by one; at 0.5 it makes no
    // difference.
    static constexpr double zero_run_below = 0.3;

    // A draw that returns k consumes k + 1 doubles: the first k running products of
    // uniforms stay above e^-mean, the next one does not. A mean of 0, below 0 or not a
    // number gives 0 after one double.
    //
    // The running product never grows (each factor is below 1), so among its first
    // `window` values exactly min(k, window) lie above the limit. Where the block holds
    // that many doubles ready, they are multiplied and counted without a branch (a loop
    // exit that the processor mispredicts costs more than the spare products), and only
    // the k + 1 doubles the draw uses are consumed. A longer draw goes on one double at a
    // time. A window of 1 is the plain loop.
    template <int window>
    std::uint32_t draw_product(UniformSource& source) const {
        const double limit = mean_term_;
        double p = 1.0;
        std::uint32_t k = 0;
        if (source.ready_doubles() >= window) {
            const double* u = source.ready_doubles_begin();
            for (int j = 0; j < window; ++j) {
                p = p * u[j];
                k += p > limit ? 1u : 0u;
            }
            if (k < window) {
                source.skip_doubles(k + 1);
                return k;
            }
            source.skip_doubles(window);
        } else {
            p = source.next_double();  // 1.0 * U is U itself
            if (!(p > limit)) return 0;
            k = 1;
        }
        for (;;) {
            p = p * source.next_double();
            if (!(p > limit)) return k;
            ++k;
        }
    }

    // Measured crossovers of the bulk methods: a wider window makes long draws rarer
    // and the table dearer. A mean that is 0 or less, or not a number, never changes a
    // count and keeps the plain method.
    void choose_bulk_method(double mean, draw_lengths::Isa isa) {
        if (isa == draw_lengths::Isa::none || !draw_lengths::isa_available(isa) ||
            !(mean > 0.0)) {
            return;
        }
        isa_ = isa;
        // `paired`: the form that walks two draws a step, where the table has pairs.
        struct Choice { double up_to; Bulk bulk; Bulk paired; unsigned window; };
        constexpr Choice choices[] = {{0.2, Bulk::runs, Bulk::runs, 2},
                                      {0.9, Bulk::masks, Bulk::masks, 3},
                                      {1.6, Bulk::window_4, Bulk::window_4_pairs, 4},
                                      {2.6, Bulk::window_6, Bulk::window_6_pairs, 6},
                                      {3.5, Bulk::window_8, Bulk::window_8, 8}};
        for (const Choice& choice : choices) {
            if (mean <= choice.up_to) {
                bulk_ = draw_lengths::has_pairs(isa) ? choice.paired : choice.bulk;
                bulk_window_ = choice.window;
                return;
            }
        }
    }

    // ceil(64 / window): a draw of `window`, which the table leaves to draw(), would
    // shift its count out of the tally, so its increment is 0.
    unsigned tally_bits() const { return (64u + bulk_window_ - 1u) / bulk_window_; }

    // Readies the source and this sampler's table of the source's current block;
    // false where no draw can be taken from the table. `whole_words`: the caller wants
    // enough draws to count runs of zero draws a word of the mask at a time.
    bool start_bulk(UniformSource& source, bool whole_words = false) {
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
                    draw_lengths::fill_zero_runs<true>(isa_, u, mean_term_, zero_runs_);
                } else {
                    draw_lengths::fill_zero_runs<false>(isa_, u, mean_term_, zero_runs_);
                }
                longer_ready_ = whole_words;
                break;
            case Bulk::window_4:
            case Bulk::window_4_pairs: draw_lengths::fill_walk<4>(isa_, u, mean_term_, walk_); break;
            case Bulk::window_6:
            case Bulk::window_6_pairs: draw_lengths::fill_walk<6>(isa_, u, mean_term_, walk_); break;
            case Bulk::window_8: draw_lengths::fill_walk<8>(isa_, u, mean_term_, walk_); break;
            case Bulk::masks: draw_lengths::fill_draw_masks(isa_, u, mean_term_, masks_); break;
            case Bulk::none: return false;
        }
        return true;
    }

    // The draw from place p made one double at a time, as draw_product makes it: a draw
    // the table leaves out (one of `window` or more, or one near the end of the block),
    // counted in the tally; false where it would run past the block or be too long to
    // count, and draw() must make it.
    template <unsigned window>
    static bool draw_in_block(const double* u, std::size_t& p, double limit,
                                                Tally& tally) {
        constexpr std::size_t block = draw_lengths::block;
        constexpr unsigned bits = draw_lengths::tally_bits<window>;
        double product = 1.0;
        std::size_t end = p;
        for (; end < block; ++end) {
            product = product * u[end];
            if (!(product > limit)) break;
        }
        const std::size_t k = end - p;
        if (end == block || k >= 2 * window) return false;
        if (k < window) {
            tally.short_draws += std::uint64_t{1} << (k * bits);
        } else {
            tally.long_draws += std::uint64_t{1} << ((k - window) * bits);
        }
        p = end + 1;
        return true;
    }

    // Two draws a step where the table has them and tells them both, else one: the
    // table gives the place where the next draw starts, and the draw's value with it; a
    // place that leads back to itself marks a longer draw, made one double at a time.
    template <unsigned window, bool pairs = false>
    std::uint32_t walk_table(UniformSource& source, std::uint32_t wanted, Tally& tally) {
        if (!start_bulk(source)) return 0;
        constexpr unsigned bits = draw_lengths::tally_bits<window>;
        const std::int32_t* const next = walk_.next;
        const std::int32_t* const next_2 = walk_.next_2;
        const double* const u = source.block_doubles();
        const std::size_t start = source.block_position();
        std::size_t p = start;
        Tally counted = tally;
        std::uint32_t taken = 0;
        while (taken < wanted) {
            if (pairs && wanted - taken >= 2) {
                const auto second_end = static_cast<std::size_t>(next_2[p]);
                if (second_end != p) [[likely]] {
                    const auto first_end = static_cast<std::size_t>(next[p]);
                    counted.short_draws += (std::uint64_t{1} << ((first_end - p - 1) * bits)) +
                                           (std::uint64_t{1} << ((second_end - first_end - 1) * bits));
                    p = second_end;
                    taken += 2;
                    continue;
                }
            }
            const auto end = static_cast<std::size_t>(next[p]);
            if (end != p) {
                counted.short_draws += std::uint64_t{1} << ((end - p - 1) * bits);
                p = end;
            } else if (!draw_in_block<window>(u, p, mean_term_, counted)) {
                break;
            }
            ++taken;
        }
        tally = counted;
        source.skip_doubles(p - start);
        return taken;
    }

    // Draws read off the draw masks: whole words at a time while the rest of a word or
    // more is wanted (walk_by_words), then the rest from the masks of the current word,
    // kept in a register: a run of zero draws is a run of clear bits of at_least_1,
    // counted at once up to the next set bit, where a draw of 1 or 2 starts (or one the
    // masks leave untold, made one double at a time); the bits of the places it reads are
    // cleared, so that the next run's end is a count of trailing zeros away.
    std::uint32_t walk_masks(UniformSource& source, std::uint32_t wanted, Tally& tally) {
        if (!start_bulk(source)) return 0;
        constexpr unsigned bits = draw_lengths::tally_bits<3>;
        const double* const u = source.block_doubles();
        const std::size_t start = source.block_position();
        std::size_t p = start;
        Tally counted = tally;
        std::uint32_t taken = 0;
        if (wanted >= 64 - p % 64 &&
            !walk_by_words<3>(u, masks_.at_least_1, masks_.at_least_2, masks_.untold, wanted, p,
                              taken, counted)) {
            wanted = taken;  // a draw is left to draw()
        }
        while (taken < wanted) {
            const std::size_t word = p / 64;
            const unsigned from = p % 64;
            const std::uint64_t two = masks_.at_least_2[word];
            const std::uint64_t untold = masks_.untold[word];
            std::uint64_t later = masks_.at_least_1[word] & (~std::uint64_t{0} << from);
            unsigned place = from;
            bool untold_next = false;
            for (;;) {
                const std::uint32_t left = wanted - taken;
                const unsigned q = later != 0 ? static_cast<unsigned>(__builtin_ctzll(later)) : 64u;
                const unsigned zeros = q - place;
                if (zeros >= left) {  // the draws wanted end among the zero draws
                    counted.short_draws += left;
                    taken = wanted;
                    place += left;
                    break;
                }
                counted.short_draws += zeros;
                taken += zeros;
                place = q;
                if (q == 64) break;
                if (((untold >> q) & 1u) != 0) {
                    untold_next = true;
                    break;
                }
                const auto k = 1u + static_cast<unsigned>((two >> q) & 1u);
                counted.short_draws += std::uint64_t{1} << (k * bits);
                ++taken;
                place = q + k + 1;
                if (place >= 64) break;
                later &= ~std::uint64_t{0} << place;
            }
            p = 64 * word + place;
            if (untold_next) {
                if (taken == wanted) break;
                if (!draw_in_block<3>(u, p, mean_term_, counted)) break;
                ++taken;
            }
        }
        tally = counted;
        source.skip_doubles(p - start);
        return taken;
    }

    // Most draws return 0 and read one double each: a run of them is a run of clear bits
    // in the mask, and each run ends in a draw of 1 or more. Where a whole word of the
    // mask is wanted, its draws are counted a word at a time; the rest run by run.
    std::uint32_t walk_zero_runs(UniformSource& source, std::uint32_t wanted, Tally& tally) {
        constexpr std::uint32_t word_places = 64;
        // Measured: the second mask pays where a block is begun by a call that wants two
        // words of draws or more; a call that wants fewer makes it cost more than it saves.
        if (!start_bulk(source, wanted >= 2 * word_places)) return 0;
        const double* const u = source.block_doubles();
        const std::size_t start = source.block_position();
        std::size_t p = start;
        Tally counted = tally;
        std::uint32_t taken = 0;
        if (!longer_ready_ || wanted < word_places - p % word_places ||
            walk_by_words<2>(u, zero_runs_.nonzero, zero_runs_.longer, zero_runs_.longer, wanted,
                             p, taken, counted)) {
            walk_zero_runs_one_by_one(u, wanted, p, taken, counted);
        }
        tally = counted;
        source.skip_doubles(p - start);
        return taken;
    }

    static constexpr std::uint64_t even_places = 0x5555555555555555u;

    // The places of each run of set bits that have the parity of the run's first place.
    static std::uint64_t same_parity_as_run_start(std::uint64_t runs) {
        const std::uint64_t firsts = runs & ~(runs << 1);
        // The runs that begin at an even place: adding their first bits clears them.
        const std::uint64_t even_runs = runs & ~(runs + (firsts & even_places));
        return (even_runs & even_places) | ((runs ^ even_runs) & ~even_places);
    }

    // Most draws that do not return 0 return 1 and read two doubles: a word of the masks
    // tells at once where each of its draws starts, up to the first one it leaves untold,
    // which is made one double at a time. Every place after one whose draw returns 0
    // starts a draw, and so does the first place of every run of consecutive places above
    // the limit; within such a run, draws of 1 start every second place, each reading the
    // place after it: the places of the same parity as the run's first one. A draw of 2
    // reads two places after it, so from the third on the starts in what is left of the
    // run above the limit (or, where the run ends at the draw, in the run that begins two
    // places on) take the other parity. Goes on while the rest of the word has no more
    // places than draws are wanted (each draw reads at least one); false where a draw is
    // left to draw(). It is compiled for POPCNT, which counts the draws, and BMI1 and BMI2,
    // whose and-not, lowest-bit and shift instructions take one step each where generic
    // x86-64 takes two (measured: trajectories at λ = 0.1 to 0.5 take 0.97 to 0.98 of the
    // time); the masks are only made where the processor has all three (see
    // draw_lengths::detect_isa).
    //
    // `nonzero` and `longer` mark the places whose draw returns 1 or more, 2 or more, and
    // `untold` those whose draw the masks do not tell: with a window of 2 (zero runs) every
    // longer one; with a window of 3 (draw masks) those that return 3 or more.
    template <unsigned window>
    [[gnu::target("popcnt,bmi,bmi2")]] bool walk_by_words(
        const double* u, const std::uint64_t* nonzero, const std::uint64_t* longer_places,
        const std::uint64_t* untold, std::uint32_t wanted, std::size_t& place,
        std::uint32_t& draws, Tally& tally) const {
        static_assert(window == 2 || window == 3, "draws of 0 and 1 fill the short tally");
        constexpr unsigned bits = draw_lengths::tally_bits<window>;
        constexpr std::uint64_t all_places = ~std::uint64_t{0};
        std::size_t p = place;
        std::uint32_t taken = draws;
        Tally counted = tally;
        bool going_on = true;
        while (wanted - taken >= 64 - p % 64) {
            const std::size_t word = p / 64;
            const std::uint64_t from_p = all_places << (p % 64);
            const std::uint64_t above = nonzero[word] & from_p;
            std::uint64_t starts = same_parity_as_run_start(above);
            const std::uint64_t longer = longer_places[word];
            std::uint64_t twos = 0;
            // The places before the first untold draw; all of them, where there is none.
            std::uint64_t before_untold = all_places;
            std::uint64_t pending = starts & longer;
            if (pending != 0) {
                // All draws of 2 at once, where none of them changes another: the places
                // each one turns to the other parity (from two on, as far as the run goes)
                // hold no other draw of 2, nor the first untold draw, and turning them
                // makes no new draw of 2 or more. Taken one by one, each draw of 2 would
                // then leave the rest as they are. Adding the bits two places on carries
                // through each run at once, since no run holds two of them.
                const std::uint64_t untold_starts = pending & untold[word];
                const std::uint64_t first_untold = untold_starts & (0 - untold_starts);
                const std::uint64_t before_first_untold = first_untold - 1;  // all if none
                const std::uint64_t found = pending & before_first_untold;
                const std::uint64_t turned = above & ~(above + (found << 2));
                const std::uint64_t turned_starts = turned & ~same_parity_as_run_start(turned);
                if (((found | first_untold) & turned) == 0 && (turned_starts & longer) == 0) {
                    twos = found;
                    before_untold = before_first_untold;
                    starts = (starts & ~turned) | turned_starts;
                    pending = 0;
                }
            }
            while (pending != 0) {
                const std::uint64_t start = pending & (0 - pending);
                if ((untold[word] & start) != 0) {
                    before_untold = start - 1;
                    break;
                }
                twos |= start;
                // The places above the limit from two on, as far as they run: adding the
                // bit of the first carries through them.
                const std::uint64_t run = above & ~(above + (start << 2));
                const std::uint64_t other_parity =
                    (start & even_places) != 0 ? ~even_places : even_places;
                starts = (starts & ~run) | (run & other_parity);
                pending = starts & longer & ~((start << 1) - 1);
            }
            const std::uint64_t ones = starts & ~twos & before_untold;
            const std::uint64_t read = (ones << 1) | (twos << 1) | (twos << 2);
            const std::uint64_t zeros = ~above & from_p & ~read & before_untold;
            const auto zeros_made = static_cast<std::uint64_t>(__builtin_popcountll(zeros));
            const auto ones_made = static_cast<std::uint64_t>(__builtin_popcountll(ones));
            const auto twos_made = static_cast<std::uint64_t>(__builtin_popcountll(twos));
            counted.short_draws += zeros_made + (ones_made << bits);
            if (window == 3) counted.short_draws += twos_made << (2 * bits);
            taken += static_cast<std::uint32_t>(zeros_made + ones_made + twos_made);
            if (before_untold == all_places) {
                // A draw from one of the word's last places reads the first of the next.
                p = 64 * (word + 1) +
                    static_cast<std::size_t>((ones >> 63) + ((twos >> 62) & 1u) + ((twos >> 63) << 1));
                continue;
            }
            p = 64 * word + static_cast<std::size_t>(__builtin_popcountll(before_untold));
            if (taken == wanted) break;
            if (!draw_in_block<window>(u, p, mean_term_, counted)) {
                going_on = false;
                break;
            }
            ++taken;
        }
        place = p;
        draws = taken;
        tally = counted;
        return going_on;
    }

    // Runs of zero draws and the draw that ends each, one run at a time, from place p
    // until `wanted` draws are taken or a draw is left to draw(). The mask word at hand
    // stays in a register with the bits before p cleared, and a draw of 1 clears its two
    // bits there: the next run's end is then a count of trailing zeros away, where a load
    // and a shift by p made every run wait.
    void walk_zero_runs_one_by_one(const double* u, std::uint32_t wanted, std::size_t& place,
                                   std::uint32_t& draws, Tally& tally) const {
        // Locals, which no store through the tally can alias.
        std::size_t p = place;
        std::uint32_t taken = draws;
        Tally counted = tally;
        constexpr std::size_t block = draw_lengths::block;
        constexpr unsigned bits = draw_lengths::tally_bits<2>;
        const std::uint64_t* const nonzero = zero_runs_.nonzero;
        const double limit = mean_term_;
        std::size_t word = p / 64;
        // The set bits from block - 1 on keep every place read below inside the block and
        // the last word never clear.
        std::uint64_t later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
        while (taken < wanted) {
            const std::uint32_t left = wanted - taken;
            if (later == 0) {  // zero draws to the end of the word
                const auto zeros = static_cast<std::uint32_t>(64 * (word + 1) - p);
                const std::uint32_t made = zeros < left ? zeros : left;
                counted.short_draws += made;
                taken += made;
                p += made;
                later = nonzero[++word];
                continue;
            }
            const std::size_t q = 64 * word + static_cast<std::size_t>(__builtin_ctzll(later));
            const auto zeros = static_cast<std::uint32_t>(q - p);
            if (zeros >= left) {
                counted.short_draws += left;
                p += left;
                taken = wanted;
                break;
            }
            counted.short_draws += zeros;
            taken += zeros + 1u;
            p = q;
            // u[p] lies above the limit.
            if (p + 1 < block && !((u[p] * u[p + 1]) > limit)) [[likely]] {
                counted.short_draws += std::uint64_t{1} << bits;
                p += 2;
                const std::uint64_t lowest = later & (0 - later);
                later &= ~(lowest | (lowest << 1));
                if (p % 64 < 2) [[unlikely]] {  // the draw ended in the next word
                    word = p / 64;
                    later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
                }
                continue;
            }
            if (!draw_in_block<2>(u, p, limit, counted)) {
                --taken;
                break;
            }
            word = p / 64;
            later = nonzero[word] & (~std::uint64_t{0} << (p % 64));
        }
        place = p;
        draws = taken;
        tally = counted;
    }

    // Candidates x from -64 to 63 find ln Γ(1 + (x + m)) in the table: 128 values, 1 KiB,
    // inside the sampler. That covers three standard deviations for means up to about
    // 450; further out, lgamma is called as it comes.
    static constexpr int log_fact_reach = 64;

    // ln Γ(1 + (x + m)) for an integral candidate x.
    double log_fact_of(double x) const {
        if (x >= -log_fact_reach && x < log_fact_reach) {  // false for not-a-number
            const int j = static_cast<int>(x) + log_fact_reach;
            return log_fact_near_m_[static_cast<std::size_t>(j)];
        }
        return platform::lgamma(1.0 + (x + floor_mean_));
    }

    // The rejection method compiled for AVX2, which rounds down and up (floor, ceil) in one
    // instruction each, where generic x86-64 takes a dozen and a branch. The same doubles
    // and draws either way. Both forms are calls, which cost little beside a rejection
    // draw, so that draw() stays small where the product method's loop is inlined: with
    // the rejection body inlined there, the product method's draws took 1.06 to 1.2 times
    // as long. Measured, in trajectories: means of 15 to 20 0.92 to 0.94, means of 4 to 11
    // (the product method one draw at a time) 0.90 to 0.94 of the time before.
    [[gnu::noinline, gnu::target("avx2")]] std::uint32_t draw_rejection_avx2(
        UniformSource& source) {
        return draw_rejection(source);
    }
    [[gnu::noinline]] std::uint32_t draw_rejection_generic(UniformSource& source) {
        return draw_rejection(source);
    }

    [[gnu::always_inline]] std::uint32_t draw_rejection(UniformSource& source) {
        const double m = floor_mean_;
        const double d = tail_start_;
        for (;;) {
            const double u = c_ * source.next_double();
            const double L = platform::log(1.0 - source.next_double());
            double x;
            double w;
            if (u <= c2_) {
                // One normal serves both normal regions. u falls on either side of c1 about
                // equally often, so both candidates are formed and one is picked without a
                // branch; the rejections at the ends are rare.
                const double n = normal_.draw(source);
                const double a = std::fabs(n);
                const double y_left = ((-a) * sqrt_m_) - 1.0;
                const double x_left = platform::floor(y_left);
                const double w_left = (n * (-n)) * 0.5;
                const double y_right = (a * right_scale_) + 1.0;
                const double x_right = platform::ceil(y_right);
                const double w_right = (y_right * (2.0 - y_right)) * inv_cx_;
                const bool left = u <= c1_;
                x = left ? x_left : x_right;
                w = left ? w_left : w_right;
                if (left ? x_left < -m : x_right > d) continue;
            } else if (u <= c3_) {
                x = -1.0;
                w = 0.0;
            } else if (u <= c4_) {
                x = 0.0;
                w = 0.0;
            } else if (u <= c5_) {
                x = 1.0;
                w = 0.01282051282051282;  // the double nearest 1/78
            } else {
                const double v = -platform::log(1.0 - source.next_double());
                const double y = ((v * cx2_) / d) + d;
                x = platform::ceil(y);
                w = ((-d) * inv_cx_) * ((y * 0.5) + 1.0);
            }
            if (((L + w) - (mean_term_ * x)) > (log_fact_m_ - log_fact_of(x))) {
                continue;
            }
            // Counts must fit in 32 bits; 4294967295.5 is 4294967295 + 0.4999999999999999
            // rounded to double.
            const double count = x + m;
            if (count >= 4294967295.5) continue;
            // count is integral and in range, or not a number (only for an infinite
            // mean), which becomes 0. The comparison keeps the conversion defined.
            const double rounded = count + 0.4999999999999999;
            return rounded >= 0.0 ? static_cast<std::uint32_t>(rounded) : 0u;
        }
    }

    double mean_;
    double mean_term_;
    Method method_;
    bool zero_draws_common_ = false;
    double log_fact_m_ = 0.0;
    double sqrt_m_ = 0.0;
    double tail_start_ = 0.0;
    double right_scale_ = 0.0;
    double inv_cx_ = 0.0;
    double right_area_ = 0.0;
    double tail_area_ = 0.0;
    double floor_mean_ = 0.0;
    double c1_ = 0.0, c2_ = 0.0, c3_ = 0.0, c4_ = 0.0, c5_ = 0.0, c_ = 0.0, cx2_ = 0.0;
    StandardNormal normal_;
    std::array<double, 2 * log_fact_reach> log_fact_near_m_{};
    Bulk bulk_ = Bulk::none;
    draw_lengths::Isa isa_ = draw_lengths::Isa::none;
    unsigned bulk_window_ = 1;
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
