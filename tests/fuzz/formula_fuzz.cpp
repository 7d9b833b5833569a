// libFuzzer harness of the expression language's parser and checker, in
// both modes.
//
// An input whose first byte is 'p' is a rule program (the rest of the
// input) over g, w, is_bias, t, T, stage, the coefficients eta, mu, rho,
// beta1, beta2, epsilon and norm(g), as the program gives them; any other input
// is a formula in x (its bytes after the first). The harness aborts unless
//   - a refused text has a message and a place on the text (line >= 1,
//     column >= 1, the line within the text's lines), and
//   - an accepted text's canonical form, when within the limits, is
//     accepted again and prints the same, and
//   - the chunk evaluator and the one-value evaluator give the same bits
//     (a NaN as a NaN) on a few awkward inputs, states included.
//
//   formula_fuzz -max_total_time=30 CORPUS_DIR   (see docs/development.md)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "language/Expression.h"

namespace {

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] void failure(const char* what, const std::string& text) {
    std::fprintf(stderr, "formula_fuzz: %s\n%s\n", what, text.c_str());
    std::abort();
}

const double awkward[] = {0.0, -0.0, 0.5, -1.5, 3.0, 1e300, -1e-300, INFINITY, NAN};
constexpr std::size_t count = sizeof awkward / sizeof awkward[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool program = data[0] == 'p';
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    language::Vocabulary v;
    if (program) {
        v.elementInputs = {"g", "w", "is_bias"};
        v.uniforms = {"t", "T", "stage", "eta", "mu", "rho", "beta1", "beta2", "epsilon"};
        v.reductions = {{"norm", "g"}};
        v.ruleFunctions = true;
        v.reserved = {"mu"};
    } else {
        v.elementInputs = {"x"};
    }
    const auto compiled = program ? language::compileProgram(text, v, count) : language::compileFormula(text, v, count);
    if (!compiled.program) {
        const language::Error& e = compiled.error;
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (e.message.empty() || e.line < 1 || e.column < 1 || static_cast<std::size_t>(e.line) > lines)
            failure("a refusal without a message or a place", text);
        (void)language::formatError("input", text, e);
        return 0;
    }
    const language::Program& p = *compiled.program;
    const std::string canonical = p.canonical();
    if (canonical.size() <= (program ? language::maxProgramBytes : language::maxFormulaBytes)) {
        const auto again = program ? language::compileProgram(canonical, v, 1) : language::compileFormula(canonical, v, 1);
        if (!again.program) failure(("the canonical text is refused: " + again.error.message).c_str(), canonical);
        if (again.program->canonical() != canonical) failure("the canonical text is not a fixed point", canonical);
    }
    (void)p.canonical(true);

    // Both evaluators on the awkward inputs.
    const std::size_t elements = p.elementInputCount();
    const std::size_t states = p.states().size();
    std::vector<std::vector<double>> in(elements), st(states), st1(states);
    for (std::size_t k = 0; k < elements; k++)
        for (std::size_t i = 0; i < count; i++) in[k].push_back(awkward[(i + 3 * k) % count]);
    for (std::size_t k = 0; k < states; k++) {
        for (std::size_t i = 0; i < count; i++) st[k].push_back(awkward[(i + 5 * k + 1) % count]);
        st1[k] = st[k];
    }
    std::vector<double> uniforms(p.uniformCount());
    for (std::size_t u = 0; u < uniforms.size(); u++) uniforms[u] = awkward[(u + 2) % count];
    language::Workspace ws(p);
    std::vector<double> one(count);
    for (std::size_t i = 0; i < count; i++) {
        double element[8] = {};
        double state[language::maxStates] = {};
        for (std::size_t k = 0; k < elements; k++) element[k] = in[k][i];
        for (std::size_t k = 0; k < states; k++) state[k] = st1[k][i];
        one[i] = p.evaluate(element, uniforms.data(), state, ws);
        for (std::size_t k = 0; k < states; k++) st1[k][i] = state[k];
    }
    std::vector<const double*> inputs;
    for (auto& e : in) inputs.push_back(e.data());
    std::vector<double*> statePointers;
    for (auto& s : st) statePointers.push_back(s.data());
    std::vector<double> chunk(count);
    p.evaluateChunk(count, inputs.data(), uniforms.data(), statePointers.data(), chunk.data(), ws);
    for (std::size_t i = 0; i < count; i++) {
        if (!same(one[i], chunk[i])) failure("the chunk evaluator differs from the one-value one", text);
        for (std::size_t k = 0; k < states; k++)
            if (!same(st1[k][i], st[k][i])) failure("a state differs between the evaluators", text);
    }
    return 0;
}
