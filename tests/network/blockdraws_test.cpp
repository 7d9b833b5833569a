// The block draws against std::mt19937 and std::uniform_real_distribution:
// the same doubles bit for bit, in the same order, and the engine left in
// the same state, from any starting point and for any split into calls,
// at every kernel level the build has and the processor supports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "kernels/Kernels.h"
#include "network/BlockDraws.h"
#include "kernel_levels.h"

namespace {

const auto& levels = kernelLevels;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Case = std::tuple<const char*, unsigned, int, int>;  // level, seed, words drawn before, draws per call

class BlockDrawsMatch : public testing::TestWithParam<Case> {};

TEST_P(BlockDrawsMatch, TheEnginesDoublesAndState) {
    const auto& [level, seed, before, perCall] = GetParam();
    AtLevel at(level);
    if (!at.taken) GTEST_SKIP() << "kernel level " << level << ": not built or not supported by this processor";
    std::mt19937 engine(seed), reference(seed);
    engine.discard(before);
    reference.discard(before);
    std::uniform_real_distribution<double> dist(-0.5, 2.0);
    BlockDraws blocks;
    blocks.start(engine);
    // A fresh seed and every 624 words later the engine is at a block's end.
    EXPECT_EQ(blocks.onEngineBlocks(), before % 624 == 0);
    std::vector<double> u(static_cast<size_t>(perCall));
    for (int drawn = 0; drawn < 3000; drawn += perCall) {
        blocks.uniforms(u.data(), perCall, dist.a(), dist.b());
        for (int s = 0; s < perCall; s++) {
            const double expected = dist(reference);
            ASSERT_TRUE(sameBits(u[static_cast<size_t>(s)], expected))
                << "draw " << drawn + s << ": " << u[static_cast<size_t>(s)] << " vs " << expected;
        }
    }
    blocks.finish(engine);
    EXPECT_TRUE(engine == reference);
    // A second run carries on from where the first left the engine.
    blocks.start(engine);
    blocks.uniforms(u.data(), perCall, dist.a(), dist.b());
    for (int s = 0; s < perCall; s++) ASSERT_TRUE(sameBits(u[static_cast<size_t>(s)], dist(reference)));
    blocks.finish(engine);
    EXPECT_TRUE(engine == reference);
    EXPECT_EQ(engine(), reference());
    // After the engine moved on by itself, a run starts afresh.
    engine();
    reference();
    blocks.start(engine);
    blocks.uniforms(u.data(), perCall, dist.a(), dist.b());
    blocks.finish(engine);
    for (int s = 0; s < perCall; s++) ASSERT_TRUE(sameBits(u[static_cast<size_t>(s)], dist(reference)));
    EXPECT_TRUE(engine == reference);
}

// Starts at a fresh seed, inside a block, at its last word and at a block's
// end; calls of one draw, odd sizes, a chunk, and more than a block at once.
INSTANTIATE_TEST_SUITE_P(StartsAndSplits, BlockDrawsMatch,
                         testing::Combine(testing::ValuesIn(levels), testing::Values(5489u, 20240u), testing::Values(0, 1, 60, 623, 624, 1248, 1249),
                                          testing::Values(1, 3, 64, 1000)));

// Scripted engine words, for pairs the real sequence hardly ever gives.
struct Script {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }
    const std::uint32_t* words;
    result_type operator()() { return *words++; }
};

// Both the vector and the one-draw path (1 to 17 draws: whole vectors and
// a rest of every length at every level, masked lanes where a vector holds
// more than two), at zero, at the
// largest sums, and where the sum rounds up to 2^64, which the library
// turns into the largest double below 1.0.
class BlockDrawEdges : public testing::TestWithParam<const char*> {};

TEST_P(BlockDrawEdges, TheDoubleAsTheLibraryFormsIt) {
    AtLevel at(GetParam());
    if (!at.taken) GTEST_SKIP() << "kernel level " << GetParam() << ": not built or not supported by this processor";
    const std::uint32_t top = 0xffffffffu;
    const std::vector<std::vector<std::uint32_t>> pairs = {
        {0, 0}, {1, 0}, {top, 0}, {0, 1}, {0xfffffbffu, top}, {0xfffffc00u, top}, {top, top}, {0x800u, top}};
    for (const auto& [a, b] : {std::make_pair(0.0, 1.0), std::make_pair(-3.0, 0.25)}) {
        for (const auto& pair : pairs) {
            std::vector<std::uint32_t> words;
            for (int s = 0; s < 17; s++) words.insert(words.end(), pair.begin(), pair.end());
            // Every count up to two vectors and a part: the last part's
            // masked lanes write nothing past the count.
            for (int n = 1; n <= 17; n++) {
                double u[18];
                for (double& x : u) x = -7.0;
                BlockDraws::fromWords(words.data(), u, n, a, b);
                Script script{words.data()};
                std::uniform_real_distribution<double> dist(a, b);
                for (int s = 0; s < n; s++) {
                    const double expected = dist(script);
                    EXPECT_TRUE(sameBits(u[s], expected))
                        << std::hex << pair[0] << ' ' << pair[1] << std::dec << " draw " << s << " of " << n;
                }
                for (int s = n; s < 18; s++) EXPECT_EQ(u[s], -7.0) << "past the count " << n;
            }
        }
    }
    // The case that rounds to 1.0 really does.
    const std::uint32_t roundsUp[] = {0xfffffc00u, top};
    double u;
    BlockDraws::fromWords(roundsUp, &u, 1, 0.0, 1.0);
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(u, std::nextafter(1.0, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Levels, BlockDrawEdges, testing::ValuesIn(levels));

}  // namespace
