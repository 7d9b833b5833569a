// The expression language's evaluators against the C++ they stand for: the
// parabola 4*(x-0.5)^2 over a chunk of inputs, by the chunk evaluator, by
// the one-value evaluator, and by the hand-written loop (the same
// operations in the same order, 4 * ((x - 0.5) * (x - 0.5))), with the same
// flags. The ratio of the first to the last is the language's cost on the
// fast path of a formula target.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "language/Expression.h"

namespace {

std::vector<double> inputs(std::size_t n) {
    std::vector<double> xs(n);
    for (std::size_t i = 0; i < n; i++) xs[i] = static_cast<double>(i) / static_cast<double>(n);
    return xs;
}

std::unique_ptr<language::Program> parabola(std::size_t chunk) {
    language::Vocabulary v;
    v.elementInputs = {"x"};
    auto compiled = language::compileFormula("4*(x-0.5)^2", v, chunk);
    if (!compiled.program) std::abort();
    return std::move(compiled.program);
}

void BM_ParabolaHand(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> xs = inputs(n);
    std::vector<double> ys(n);
    for (auto _ : state) {
        const double* x = xs.data();
        double* y = ys.data();
        benchmark::DoNotOptimize(x);
        for (std::size_t i = 0; i < n; i++) y[i] = 4 * ((x[i] - 0.5) * (x[i] - 0.5));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_ParabolaChunk(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> xs = inputs(n);
    std::vector<double> ys(n);
    const auto program = parabola(n);
    language::Workspace ws(*program);
    for (auto _ : state) {
        const double* x = xs.data();
        benchmark::DoNotOptimize(x);
        const double* elements[] = {x};
        program->evaluateChunk(n, elements, nullptr, nullptr, ys.data(), ws);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_ParabolaOneValue(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> xs = inputs(n);
    std::vector<double> ys(n);
    const auto program = parabola(1);
    language::Workspace ws(*program);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i++) ys[i] = program->evaluate(&xs[i], nullptr, nullptr, ws);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_ParabolaHand)->Arg(100)->Arg(1000);
BENCHMARK(BM_ParabolaChunk)->Arg(100)->Arg(1000);
BENCHMARK(BM_ParabolaOneValue)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
