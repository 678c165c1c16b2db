// The lane search on AVX2: eight lanes of 32-bit floats, the 64-bit sums of
// the SA children in two halves of four. This file alone is compiled with
// AVX2 enabled (and without FMA, so nothing can be fused); it is only called
// after the CPU was found to have AVX2. Everything here stays internal to
// this file, so that no function compiled with AVX2 can stand in for one the
// portable code calls.
#include "lanes.hpp"

// CMake compiles this file only with these; a build that lost one of them
// must not link a kernel that is not what it claims.
#if !KELDRA_HAVE_AVX2_LANES || !defined(__AVX2__) || defined(__FMA__)
#error "lanes_avx2.cpp is built with -mavx2 -mno-fma and KELDRA_HAVE_AVX2_LANES=1"
#endif

#include <immintrin.h>

#include "../model/dbzed.hpp"
#include "lane_search.hpp"

namespace keldra {
namespace {

struct Avx2 {
    static constexpr std::size_t WIDTH = 8;
    using F = __m256;   // also the masks: all bits set in a true lane
    using I = __m256i;
    struct D {
        __m256d low, high;  // lanes 0..3 and 4..7
    };

    static F splat(float v) { return _mm256_set1_ps(v); }
    static I splat_i(int v) { return _mm256_set1_epi32(v); }
    static void store_i(std::int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static D load_d(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    // a < b ? a : b, as the scalar search keeps its running minimum.
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static F and_(F a, F b) { return _mm256_and_ps(a, b); }
    static F and_not(F a, F b) { return _mm256_andnot_ps(a, b); }  // ~a & b
    static F blend(F mask, F yes, F no) { return _mm256_blendv_ps(no, yes, mask); }
    static I blend_i(F mask, I yes, I no) {
        return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(no), _mm256_castsi256_ps(yes), mask));
    }
    static __m256d widen(__m128 mask) { return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(mask))); }
    static D blend_d(F mask, D yes, D no) {
        return {_mm256_blendv_pd(no.low, yes.low, widen(_mm256_castps256_ps128(mask))),
                _mm256_blendv_pd(no.high, yes.high, widen(_mm256_extractf128_ps(mask, 1)))};
    }
    // float(double(a) + b) per lane, the rounding of the scalar SA child.
    static F add_in_double(F a, D b) {
        const __m128 low = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), b.low));
        const __m128 high = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), b.high));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
    }
    // double(e) - double(floor) > slack per lane (the difference is exact).
    static F gap_exceeds(F e, F floor, double slack) {
        const __m256d s = _mm256_set1_pd(slack);
        const __m256d low = _mm256_cmp_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(e)),
                                                        _mm256_cvtps_pd(_mm256_castps256_ps128(floor))),
                                          s, _CMP_GT_OQ);
        const __m256d high = _mm256_cmp_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)),
                                                         _mm256_cvtps_pd(_mm256_extractf128_ps(floor, 1))),
                                           s, _CMP_GT_OQ);
        // The low half of each 64-bit mask is the mask of its 32-bit lane.
        const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        const __m256 l = _mm256_permutevar8x32_ps(_mm256_castpd_ps(low), pick);
        const __m256 h = _mm256_permutevar8x32_ps(_mm256_castpd_ps(high), pick);
        return _mm256_blend_ps(l, h, 0xF0);
    }
    static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
    static F cmp_eq_i(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }
    static F cmp_gt_i(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)); }
    // count + 1 in every lane whose mask is set (a set mask is -1).
    static I add_mask(I count, F mask) { return _mm256_sub_epi32(count, _mm256_castps_si256(mask)); }
    static bool any(F mask) { return _mm256_movemask_ps(mask) != 0; }
    static std::uint32_t bits(F mask) { return static_cast<std::uint32_t>(_mm256_movemask_ps(mask)); }
};

}  // namespace

void search_lanes_avx2(LaneSearchData& io) { lanes::search<Avx2>(io); }

// Eight lengths at once, one per 64-bit lane in two registers, each summed
// in increasing j as the scalar loop sums it, with the weights formed on the
// way as the scalar recurrence forms them. A lane whose length has ended
// adds 0 * weight = +0.0, which changes none of its sums (d >= 1, n and
// q >= +0). The divisions and products after the sums are IEEE operations
// per lane, as the scalar ones are.
namespace {

struct LookSums {
    __m256d d = _mm256_set1_pd(1.0), n = _mm256_setzero_pd(), q = _mm256_setzero_pd();
    void add(const double* s, __m256d p, __m256d pt, __m256d ptt) {
        const __m256d v = _mm256_loadu_pd(s);
        d = _mm256_add_pd(d, _mm256_mul_pd(v, p));
        n = _mm256_add_pd(n, _mm256_mul_pd(v, pt));
        q = _mm256_add_pd(q, _mm256_mul_pd(v, ptt));
    }
    void finish(const KeptLooks& io, std::size_t w0) const {
        const __m256d half_twist = _mm256_set1_pd(constants::HALF_TWIST_PER_STEP);
        const __m256d twice_c = _mm256_set1_pd(2.0 * -constants::SQUARE_COEFFICIENT);
        const double w = static_cast<double>(w0);
        const __m256d target = _mm256_mul_pd(_mm256_setr_pd(w, w + 1.0, w + 2.0, w + 3.0), half_twist);
        const __m256d r = _mm256_div_pd(n, d);
        const __m256d variance = _mm256_sub_pd(_mm256_div_pd(q, d), _mm256_mul_pd(r, r));
        const __m256d h = _mm256_sub_pd(target, r);
        const __m256d slope = _mm256_mul_pd(twice_c, variance);
        const __m256d root = _mm256_add_pd(_mm256_set1_pd(io.x), _mm256_div_pd(h, slope));
        _mm256_storeu_pd(io.h + w0, h);
        _mm256_storeu_pd(io.slope + w0, slope);
        const __m256d infinity = _mm256_set1_pd(__builtin_inf());
        _mm256_storeu_pd(io.root + w0, _mm256_blendv_pd(root, infinity, _mm256_cmp_pd(root, root, _CMP_UNORD_Q)));
    }
};

}  // namespace

void look_at_kept_avx2(const KeptLooks& io) {
    static_assert(LOOK_SPARE >= 7);
    for (std::size_t w0 = io.first; w0 <= io.last; w0 += 8) {
        std::uint64_t any = 1;
        if (io.wanted) __builtin_memcpy(&any, io.wanted + w0, sizeof any);
        if (any == 0) continue;
        const std::size_t longest = w0 + 7 < io.last ? w0 + 7 : io.last;
        const bool both = w0 + 4 <= io.last;
        LookSums low, high;
        double psi = io.psi, rho = io.rho;
        const double* column = io.sums + w0;
        for (std::size_t j = 0; j < longest; ++j, column += io.stride) {
            const double pt = psi * io.twist[j];
            const double ptt = pt * io.twist[j];
            const __m256d p = _mm256_set1_pd(psi), vpt = _mm256_set1_pd(pt), vptt = _mm256_set1_pd(ptt);
            low.add(column, p, vpt, vptt);
            if (both) high.add(column + 4, p, vpt, vptt);
            psi = next_look_weight(psi, rho);
            rho *= io.gamma;
        }
        low.finish(io, w0);
        if (both) high.finish(io, w0 + 4);
    }
}

// The rows of LinkingSolver::extend, four positions at a time: per lane the
// same products and sums in the same order (f * 1.0 first, 0.0 + the last
// product), so every lane's row is the scalar row of its chain.
void extend_rows_avx2(double* sums, double* last, const double* chain, std::size_t from, std::size_t to) {
    static_assert(SUM_LANES == 4);
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    for (std::size_t len = from; len <= to; ++len) {
        const __m256d f = _mm256_loadu_pd(chain + (len - 1) * 4);
        double* s = sums + len * (len - 1) / 2 * 4;
        double* l = last + len * (len - 1) / 2 * 4;
        __m256d product = _mm256_mul_pd(f, one);
        _mm256_storeu_pd(l, product);
        if (len == 1) {
            _mm256_storeu_pd(s, _mm256_add_pd(zero, product));
            continue;
        }
        const double* prev_s = s - (len - 1) * 4;
        const double* prev_l = l - (len - 1) * 4;
        _mm256_storeu_pd(s, _mm256_add_pd(_mm256_loadu_pd(prev_s), product));
        for (std::size_t k = 1; k + 1 < len; ++k) {
            product = _mm256_mul_pd(f, _mm256_loadu_pd(prev_l + (k - 1) * 4));
            _mm256_storeu_pd(l + k * 4, product);
            _mm256_storeu_pd(s + k * 4, _mm256_add_pd(_mm256_loadu_pd(prev_s + k * 4), product));
        }
        product = _mm256_mul_pd(f, _mm256_loadu_pd(prev_l + (len - 2) * 4));
        _mm256_storeu_pd(l + (len - 1) * 4, product);
        _mm256_storeu_pd(s + (len - 1) * 4, _mm256_add_pd(zero, product));
    }
}

}  // namespace keldra
