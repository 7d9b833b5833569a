// Evaluating a compiled formula or program allocates nothing: the workspace
// holds every register. Its own executable: it replaces the global operator
// new to count calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "language/Expression.h"

namespace {
std::atomic<long> allocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
    allocations++;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(size ? size : 1);
    else if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        p = nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// These replacements pair malloc with free themselves; GCC cannot see that
// and warns about each free of a pointer that came from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// The nothrow forms too (std::stable_sort's temporary buffer takes one), so
// that every pointer freed here came from malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(Evaluation, AllocatesNothing) {
    language::Vocabulary target;
    target.elementInputs = {"x"};
    language::Vocabulary rule;
    rule.elementInputs = {"g", "w", "is_bias"};
    rule.uniforms = {"t", "T"};
    rule.reductions = {{"norm", "g"}};
    rule.ruleFunctions = true;
    const auto formula = language::compileFormula("if(x < 0.5, sin(2*pi*x)^3, exp(-x) / x^-2) + max(x, t)",
                                                  [&] { auto v = target; v.uniforms = {"t"}; return v; }(), 64);
    const auto program = language::compileProgram(
        "param b = 0.9 in [0, 1]\nstate m\nstate v\nm = interp(g, m, b)\nv = v + g^2\n"
        "w = w - clip(m / (sqrt(v) + 1e-8), -1, 1) * (t / T) * if(is_bias, 0, 1) / norm(g)\n",
        rule, 64);
    ASSERT_TRUE(formula.program && program.program);
    language::Workspace formulaSpace(*formula.program), programSpace(*program.program);
    std::vector<double> x(64, 0.25), y(64), g(64, 0.5), w(64, 1.0), isBias(64, 0.0), m(64, 0.0), v(64, 0.0);
    const double uniforms[] = {3, 10, 2, 0.9};
    const double* formulaInputs[] = {x.data()};
    const double* programInputs[] = {g.data(), w.data(), isBias.data()};
    double* states[] = {m.data(), v.data()};
    double scalarState[2] = {0, 0};
    const double element[3] = {0.5, 1, 0};

    const long before = allocations;
    for (int round = 0; round < 3; round++) {
        formula.program->evaluateChunk(64, formulaInputs, uniforms, nullptr, y.data(), formulaSpace);
        (void)formula.program->evaluate(x.data(), uniforms, nullptr, formulaSpace);
        program.program->evaluateChunk(64, programInputs, uniforms, states, w.data(), programSpace);
        (void)program.program->evaluate(element, uniforms, scalarState, programSpace);
    }
    EXPECT_EQ(allocations - before, 0);
}

}  // namespace
