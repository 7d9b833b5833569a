// Evaluating a compiled formula or program allocates nothing: the workspace
// holds every register. Its own executable: it replaces the global operator
// new to count calls (alloc_counter.h).
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "language/Expression.h"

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
