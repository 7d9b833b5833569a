// The expression language: formulas and programs against hand-written C++,
// the chunk evaluator against the one-value evaluator bit for bit, the
// refusals with their messages and places, and the canonical text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "language/Expression.h"

namespace {

using language::compileFormula;
using language::compileProgram;
using language::Vocabulary;
using language::Workspace;

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The same bits, or NaN both: which NaN an operation on NaNs gives (its sign
// and payload) is the compiler's choice, even between two copies of one
// expression, so a NaN is compared as a NaN.
::testing::AssertionResult same(double got, double want) {
    if ((std::isnan(got) && std::isnan(want)) || bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (bits " << bits(got) << ") is not " << want << " (bits "
                                         << bits(want) << ")";
}

// A division by zero as IEEE gives it (the sanitizer build checks every
// other division).
__attribute__((no_sanitize("float-divide-by-zero"))) double quot(double a, double b) { return a / b; }

Vocabulary targetVocabulary() {
    Vocabulary v;
    v.elementInputs = {"x"};
    return v;
}

Vocabulary ruleVocabulary() {
    Vocabulary v;
    v.elementInputs = {"g", "w", "is_bias"};
    v.uniforms = {"t", "T", "stage", "eta", "beta1", "beta2"};
    v.reductions = {{"norm", "g"}};
    v.ruleFunctions = true;
    v.reserved = {"eta", "mu", "rho"};
    return v;
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Every formula of the tables at these x, the awkward ones included.
const std::vector<double> awkward = {0.0, -0.0, 0.3, -0.25, 0.5, 1.0, 2.0, -1.5, 7.25, 1e-300, 5e-324,
                                     1e300, -1e300, inf, -inf, nan, 3.141592653589793, 100.0};

// The scalar evaluator and a chunk of all of xs at once.
std::vector<double> chunked(const language::Program& p, const std::vector<double>& xs) {
    Workspace ws(p);
    std::vector<double> ys(xs.size());
    const double* inputs[] = {xs.data()};
    p.evaluateChunk(xs.size(), inputs, nullptr, nullptr, ys.data(), ws);
    return ys;
}

struct Case {
    const char* formula;
    std::function<double(double)> hand;
};

// The same operations in the same order, written in C++.
const std::vector<Case> valueCases = {
    {"4*(x-0.5)^2", [](double x) { return 4 * ((x - 0.5) * (x - 0.5)); }},
    {"(x - 0.5) * 4 * (x - 0.5)", [](double x) { return (x - 0.5) * 4 * (x - 0.5); }},
    {"1 + 2 * x - 3 / x", [](double x) { return (1 + 2 * x) - quot(3, x); }},
    {"1 - x - 3", [](double x) { return (1 - x) - 3; }},
    {"8 / x / 2", [](double x) { return quot(8, x) / 2; }},
    {"-x^2", [](double x) { return -(x * x); }},
    {"(-x)^2", [](double x) { return (-x) * (-x); }},
    {"-x * 3", [](double x) { return (-x) * 3; }},
    {"x - -x", [](double x) { return x - (-x); }},
    {"2 * -x", [](double x) { return 2 * (-x); }},
    {"x^3", [](double x) { return (x * x) * x; }},
    {"x^5", [](double x) { return (((x * x) * x) * x) * x; }},
    {"x^16", [](double x) { double p = x; for (int k = 1; k < 16; k++) p = p * x; return p; }},
    {"x^1", [](double x) { return x; }},
    {"x^0", [](double) { return 1.0; }},
    {"x^-1", [](double x) { return quot(1, x); }},
    {"x^-3", [](double x) { return quot(1, (x * x) * x); }},
    {"x^(-2)", [](double x) { return quot(1, x * x); }},
    {"x^17", [](double x) { return std::pow(x, 17.0); }},
    {"x^2.0", [](double x) { return std::pow(x, 2.0); }},
    {"x^0.5", [](double x) { return std::pow(x, 0.5); }},
    {"2^x", [](double x) { return std::pow(2.0, x); }},
    {"2^x^2", [](double x) { return std::pow(2.0, x * x); }},
    {"x^2^3", [](double x) { return std::pow(x, 8.0); }},
    {"2^-x^2", [](double x) { return std::pow(2.0, -(x * x)); }},
    {"-2^2 + x", [](double x) { return -4.0 + x; }},
    {"sin(x) + cos(x) * tan(x)", [](double x) { return std::sin(x) + std::cos(x) * std::tan(x); }},
    {"exp(x) - log(x)", [](double x) { return std::exp(x) - std::log(x); }},
    {"sqrt(x) + abs(x) + tanh(x)", [](double x) { return (std::sqrt(x) + std::fabs(x)) + std::tanh(x); }},
    {"floor(x) * ceil(x)", [](double x) { return std::floor(x) * std::ceil(x); }},
    {"min(x, 0.5) + max(x, 0.25)", [](double x) { return ((0.5 < x) ? 0.5 : x) + ((x < 0.25) ? 0.25 : x); }},
    {"min(0.5, x)", [](double x) { return (x < 0.5) ? x : 0.5; }},
    {"sin(2*pi*x)", [](double x) { return std::sin((2 * 3.141592653589793) * x); }},
    {"e^x", [](double x) { return std::pow(2.718281828459045, x); }},
    {"x < 0.5", [](double x) { return x < 0.5 ? 1.0 : 0.0; }},
    {"x <= 0.5", [](double x) { return x <= 0.5 ? 1.0 : 0.0; }},
    {"x > 0.5", [](double x) { return x > 0.5 ? 1.0 : 0.0; }},
    {"x >= 0.5", [](double x) { return x >= 0.5 ? 1.0 : 0.0; }},
    {"x == 0.5", [](double x) { return x == 0.5 ? 1.0 : 0.0; }},
    {"x != 0.5", [](double x) { return x != 0.5 ? 1.0 : 0.0; }},
    {"x + 1 < 2 * x", [](double x) { return (x + 1) < (2 * x) ? 1.0 : 0.0; }},
    {"if(x < 0.5, 0, 1)", [](double x) { return x < 0.5 ? 0.0 : 1.0; }},
    {"if(x, sqrt(x), -1)", [](double x) { return x != 0 ? std::sqrt(x) : -1.0; }},
    {"exp(-(x - 0.5)^2 / 0.02)", [](double x) { return std::exp(-((x - 0.5) * (x - 0.5)) / 0.02); }},
    {"abs(2*x - 1)", [](double x) { return std::fabs(2 * x - 1); }},
    {"1.5e2 * .5 + 5.", [](double) { return 150.0 * 0.5 + 5.0; }},
    {"3", [](double) { return 3.0; }},
    {"x", [](double x) { return x; }},
};

TEST(Formula, ValuesAgainstHandWrittenCpp) {
    for (const Case& c : valueCases) {
        SCOPED_TRACE(c.formula);
        const auto compiled = compileFormula(c.formula, targetVocabulary(), 64);
        ASSERT_TRUE(compiled.program) << compiled.error.message;
        Workspace ws(*compiled.program);
        const std::vector<double> chunk = chunked(*compiled.program, awkward);
        for (size_t i = 0; i < awkward.size(); i++) {
            const double x = awkward[i];
            const double want = c.hand(x);
            EXPECT_TRUE(same(compiled.program->evaluate(&x, nullptr, nullptr, ws), want)) << "x = " << x;
            EXPECT_TRUE(same(chunk[i], want)) << "x = " << x;
        }
    }
}

// Chunks of every length up to the maximum, and NaN and infinity producers:
// the chunk evaluator gives the one-value evaluator's bits.
TEST(Formula, ChunkMatchesOneValueBitForBit) {
    const char* formulas[] = {"log(x)", "1/x", "x^-3", "sqrt(x) * log(-x)", "exp(1000*x) - exp(1000*x)",
                              "tan(x) / sin(x)", "x^0.5 + 0^x", "if(x > 1, 1/(x-x), min(x, x/0))",
                              "floor(x) - ceil(-x) * max(x, 1/x)", "sin(x)^2 + cos(x)^2",
                              "(x < 0) + (x == x) * (x != 0)", "(x - 0.5) * 4 * (x - 0.5)",
                              "sin(x) * x + sin(x) / x - (x * 2) * (x * 2)^2"};
    std::vector<double> xs;
    for (int k = 0; k < 5; k++) xs.insert(xs.end(), awkward.begin(), awkward.end());
    for (const char* f : formulas) {
        SCOPED_TRACE(f);
        const auto compiled = compileFormula(f, targetVocabulary(), xs.size());
        ASSERT_TRUE(compiled.program) << compiled.error.message;
        const language::Program& p = *compiled.program;
        Workspace ws(p);
        for (size_t n : {size_t{1}, size_t{3}, size_t{17}, xs.size()}) {
            std::vector<double> ys(n);
            const double* inputs[] = {xs.data()};
            p.evaluateChunk(n, inputs, nullptr, nullptr, ys.data(), ws);
            for (size_t i = 0; i < n; i++) EXPECT_TRUE(same(ys[i], p.evaluate(&xs[i], nullptr, nullptr, ws)));
        }
    }
}

// The uniforms in both evaluators, a scalar-only formula broadcast.
TEST(Formula, UniformsAndScalarResults) {
    Vocabulary v = targetVocabulary();
    v.uniforms = {"t", "T"};
    const auto compiled = compileFormula("0.5 * (1 + cos(pi * t / T))", v, 4);
    ASSERT_TRUE(compiled.program);
    const double u[] = {25, 100};
    const double want = 0.5 * (1 + std::cos(3.141592653589793 * 25 / 100));
    Workspace ws(*compiled.program);
    const double x[4] = {0, 1, 2, 3};
    double ys[4];
    const double* inputs[] = {x};
    compiled.program->evaluateChunk(4, inputs, u, nullptr, ys, ws);
    for (double y : ys) EXPECT_TRUE(same(y, want));
    EXPECT_TRUE(same(compiled.program->evaluate(x, u, nullptr, ws), want));
    EXPECT_FALSE(compiled.program->readsElementInput(0));
    EXPECT_EQ(compiled.program->uniformIndex("T"), 1);

    // A uniform or constant operand on either side of a step that the chunk
    // evaluator takes in the loop before it.
    const std::vector<Case> stepped = {
        {"T - x * t", [](double x) { return 100 - x * 25; }},
        {"t / sqrt(x)", [](double x) { return quot(25, std::sqrt(x)); }},
        {"sqrt(x) / T - 1", [](double x) { return std::sqrt(x) / 100 - 1; }},
        {"2 * (x - t)^2 + T", [](double x) { return 2 * ((x - 25) * (x - 25)) + 100; }},
    };
    for (const Case& c : stepped) {
        SCOPED_TRACE(c.formula);
        const auto p = compileFormula(c.formula, v, awkward.size());
        ASSERT_TRUE(p.program);
        Workspace space(*p.program);
        std::vector<double> got(awkward.size());
        const double* xs[] = {awkward.data()};
        p.program->evaluateChunk(awkward.size(), xs, u, nullptr, got.data(), space);
        for (size_t i = 0; i < awkward.size(); i++) {
            EXPECT_TRUE(same(got[i], c.hand(awkward[i]))) << "x = " << awkward[i];
            EXPECT_TRUE(same(p.program->evaluate(&awkward[i], u, nullptr, space), c.hand(awkward[i])));
        }
    }
}

struct Bad {
    const char* text;
    const char* message;
    int line;
    int column;
};

void expectRefused(const Bad& b, bool formula, const Vocabulary& v) {
    SCOPED_TRACE(b.text);
    const auto compiled = formula ? compileFormula(b.text, v, 8) : compileProgram(b.text, v, 8);
    ASSERT_FALSE(compiled.program);
    EXPECT_EQ(compiled.error.message, b.message);
    EXPECT_EQ(compiled.error.line, b.line);
    EXPECT_EQ(compiled.error.column, b.column);
}

TEST(Formula, RefusedWithMessageAndColumn) {
    const Bad cases[] = {
        {"", "expected a formula, found the end of the formula", 1, 1},
        {"sinn(x)", "unknown function 'sinn' (did you mean 'sin'?)", 1, 1},
        {"2 * xx", "unknown name 'xx' (did you mean 'x'?)", 1, 5},
        {"y + 1", "unknown name 'y' (known: e, pi, x)", 1, 1},
        {"x +", "expected a number, a name or '(', found the end of the formula", 1, 4},
        {"(x + 1", "expected ')', found the end of the formula", 1, 7},
        {"x + 1)", "expected an operator or the end of the formula, found ')'", 1, 6},
        {"2x", "expected an operator or the end of the formula, found 'x'", 1, 2},
        {"1 < x < 2", "comparisons do not chain: use parentheses", 1, 7},
        {"min(x)", "min takes 2 arguments, not 1", 1, 1},
        {"sin(x, 1)", "sin takes 1 argument, not 2", 1, 1},
        {"sin + 1", "'sin' is a function: write sin(...)", 1, 1},
        {"x(2)", "'x' is not a function", 1, 1},
        {"sign(x)", "function 'sign' is not available here (rule programs only)", 1, 1},
        {"clip(x, 0, 1)", "function 'clip' is not available here (rule programs only)", 1, 1},
        {"1e400 * x", "number '1e400' is out of range", 1, 1},
        {"x + 1e-320", "number '1e-320' is out of range", 1, 5},
        {"2e * x", "a number's exponent needs digits", 1, 2},
        {"+x", "expected a number, a name or '(', found '+'", 1, 1},
        {"x $ 2", "unexpected character '$'", 1, 3},
        {"x = 2", "expected an operator or the end of the formula, found '='", 1, 3},
        {"\xc3\xa9 + x", "unexpected byte 0xC3", 1, 1},
        {"x \xc3\xa9", "unexpected byte 0xC3", 1, 3},
        {"x\n+ 1", "a formula is one line", 1, 2},
        {"x # comment", "unexpected character '#'", 1, 3},
    };
    for (const Bad& b : cases) expectRefused(b, true, targetVocabulary());
}

TEST(Formula, Limits) {
    std::string deep = "x";
    for (int k = 0; k < 64; k++) deep = "(" + deep + ")";
    EXPECT_TRUE(compileFormula(deep, targetVocabulary(), 1).program);
    const auto tooDeep = compileFormula("(" + deep + ")", targetVocabulary(), 1);
    EXPECT_EQ(tooDeep.error.message, "nested deeper than 64 levels");
    EXPECT_EQ(tooDeep.error.column, 65);
    EXPECT_FALSE(compileFormula(std::string(65, '-') + "x", targetVocabulary(), 1).program);
    EXPECT_FALSE(compileFormula("sin(" + deep + ")", targetVocabulary(), 1).program);

    std::string sum = "x";
    while (sum.size() + 4 <= 4096) sum += " + x";
    EXPECT_TRUE(compileFormula(sum, targetVocabulary(), 1).program);
    sum += std::string(4096 - sum.size(), ' ');
    EXPECT_TRUE(compileFormula(sum, targetVocabulary(), 1).program);
    const auto tooLong = compileFormula(sum + " ", targetVocabulary(), 1);
    EXPECT_EQ(tooLong.error.message, "the formula is longer than 4096 bytes");
}

TEST(Errors, FormattedWithFileLineColumnAndCaret) {
    const std::string text = "\xc3\xa9t\xc3\xa9 = 1";  // two-byte characters before the column
    language::Error e{"unknown name", 1, 5};
    EXPECT_EQ(language::formatError("--target", text, e), "--target:1:5: unknown name\n" + text + "\n    ^\n");
    EXPECT_EQ(language::formatError("f.rule", "a\n\tb c\n", {"m", 2, 4}), "f.rule:2:4: m\n\tb c\n\t  ^\n");
    EXPECT_EQ(language::formatError("f.rule", "a\n", {"m", 2, 1}, false), "f.rule:2:1: m\n");
}

// The canonical text, minimal and full, parses to a program that prints the
// same text and gives the same bits.
TEST(Formula, CanonicalTextRoundTrips) {
    std::vector<const char*> formulas;
    for (const Case& c : valueCases) formulas.push_back(c.formula);
    for (const char* extra : {"x^2.0 + x^(0 - 2) + x^0.5", "-(-x)", "(x < 1) == (x > 2)", "-(x^2)^3",
                              "1e20 * x + 1.25e-7", "a + 1"})
        formulas.push_back(extra);
    for (const char* f : formulas) {
        SCOPED_TRACE(f);
        const auto first = compileFormula(f, targetVocabulary(), awkward.size());
        if (!first.program) continue;  // the refused extras
        const std::vector<double> want = chunked(*first.program, awkward);
        for (bool full : {false, true}) {
            const std::string text = first.program->canonical(full);
            const auto again = compileFormula(text, targetVocabulary(), awkward.size());
            ASSERT_TRUE(again.program) << text << ": " << again.error.message;
            EXPECT_EQ(again.program->canonical(full), text);
            EXPECT_EQ(again.program->canonical(!full), first.program->canonical(!full));
            const std::vector<double> got = chunked(*again.program, awkward);
            for (size_t i = 0; i < awkward.size(); i++) EXPECT_TRUE(same(got[i], want[i])) << text;
        }
    }
    EXPECT_EQ(compileFormula("4*(x-0.5)^2", targetVocabulary(), 1).program->canonical(), "4 * (x - 0.5)^2");
    EXPECT_EQ(compileFormula("4*(x-0.5)^2", targetVocabulary(), 1).program->canonical(true), "(4 * ((x - 0.5)^2))");
    EXPECT_EQ(compileFormula("-x^2 - (1 - x) + 0.50", targetVocabulary(), 1).program->canonical(),
              "-x^2 - (1 - x) + 0.5");
    EXPECT_EQ(compileFormula("x^2.0", targetVocabulary(), 1).program->canonical(), "x^2.0");
}

// --- Programs ------------------------------------------------------------------------

const char* const lion =
    "# Lion: the sign of an interpolation, decoupled decay\n"
    "param lr = 1e-3 in [1e-5, 1] log\n"
    "param wd = 0.01 in [0, 1]\n"
    "state m\n"
    "\n"
    "c = interp(g, m, beta1)   # the update's direction\n"
    "w = w - lr * (sign(c) + wd * w)\n"
    "m = interp(g, m, beta2)\n";

TEST(Program, LionAgainstHandWrittenCpp) {
    const auto compiled = compileProgram(lion, ruleVocabulary(), 8);
    ASSERT_TRUE(compiled.program) << compiled.error.message;
    const language::Program& p = *compiled.program;
    ASSERT_EQ(p.params().size(), 2u);
    EXPECT_EQ(p.params()[0].name, "lr");
    EXPECT_TRUE(p.params()[0].logScale);
    EXPECT_EQ(p.params()[1].defaultValue, 0.01);
    ASSERT_EQ(p.states().size(), 1u);
    ASSERT_EQ(p.uniformCount(), 9u);
    EXPECT_EQ(p.uniformIndex("norm(g)"), 6);
    EXPECT_EQ(p.uniformIndex("lr"), 7);
    EXPECT_EQ(p.uniformIndex("wd"), 8);
    EXPECT_FALSE(p.readsElementInput(2));
    for (const char* name : {"beta1", "beta2", "lr", "wd"}) EXPECT_TRUE(p.readsUniform(p.uniformIndex(name))) << name;
    for (const char* name : {"t", "eta", "norm(g)"}) EXPECT_FALSE(p.readsUniform(p.uniformIndex(name))) << name;

    const double beta1 = 0.9, beta2 = 0.99, lr = 0.003, wd = 0.1;
    const double u[9] = {1, 10, 0, 0.01, beta1, beta2, 0, lr, wd};
    std::vector<double> g = {0.5, -0.2, 0.0, -0.0, 3e-9, -7.0, nan};
    std::vector<double> w = {1, 2, -1, 0.5, 0, 1e10, 1};
    std::vector<double> m = {0.1, 0.2, 0.0, -0.3, -1e-9, 7.0, 0};
    std::vector<double> wantW(w.size()), wantM(w.size());
    for (size_t i = 0; i < w.size(); i++) {
        const double c = (1 - beta1) * g[i] + beta1 * m[i];
        const double s = c > 0 ? 1.0 : (c < 0 ? -1.0 : c);
        wantW[i] = w[i] - lr * (s + wd * w[i]);
        wantM[i] = (1 - beta2) * g[i] + beta2 * m[i];
    }
    // One value at a time, and a chunk with w updated in place.
    Workspace ws(p);
    std::vector<double> w1 = w, m1 = m;
    for (size_t i = 0; i < w.size(); i++) {
        const double element[3] = {g[i], w1[i], 0};
        w1[i] = p.evaluate(element, u, &m1[i], ws);
    }
    const std::vector<double> isBias(w.size(), 0.0);
    const double* elements[] = {g.data(), w.data(), isBias.data()};
    double* states[] = {m.data()};
    p.evaluateChunk(w.size(), elements, u, states, w.data(), ws);
    for (size_t i = 0; i < w.size(); i++) {
        EXPECT_TRUE(same(w1[i], wantW[i])) << i;
        EXPECT_TRUE(same(m1[i], wantM[i])) << i;
        EXPECT_TRUE(same(w[i], wantW[i])) << i;
        EXPECT_TRUE(same(m[i], wantM[i])) << i;
    }
}

// A state read through its new value after it is written in place, and a
// value the compiler computes once, against C++ by hand; a chunk long
// enough for whole tiles and a rest.
TEST(Program, RewrittenFormsAgainstHand) {
    const char* text = "state m\nstate b\nq = m + g\nm = q\nb = if(t == 1, 1, b) * beta1\n"
                       "w = (m + g) * (m + g) + q * w - b\n";
    const auto compiled = compileProgram(text, ruleVocabulary(), 64);
    ASSERT_TRUE(compiled.program) << compiled.error.message;
    const double u[7] = {2, 10, 1, 0.01, 0.9, 0.99, 2.5};
    const size_t n = 19;
    std::vector<double> g(n), w(n), m(n), b(n), isBias(n, 0.0), wantW(n), wantM(n), wantB(n);
    for (size_t i = 0; i < n; i++) {
        g[i] = 0.3 * static_cast<double>(i) - 2.1;
        w[i] = 1.0 / (static_cast<double>(i) + 3);
        m[i] = 0.7 - 0.11 * static_cast<double>(i);
        b[i] = 0.5 + 0.01 * static_cast<double>(i);
        const double q = m[i] + g[i];
        wantM[i] = q;
        wantB[i] = b[i] * 0.9;
        wantW[i] = (q + g[i]) * (q + g[i]) + q * w[i] - wantB[i];
    }
    Workspace ws(*compiled.program);
    const double* elements[] = {g.data(), w.data(), isBias.data()};
    double* states[] = {m.data(), b.data()};
    compiled.program->evaluateChunk(n, elements, u, states, w.data(), ws);
    for (size_t i = 0; i < n; i++) {
        EXPECT_TRUE(same(w[i], wantW[i])) << i;
        EXPECT_TRUE(same(m[i], wantM[i])) << i;
        EXPECT_TRUE(same(b[i], wantB[i])) << i;
    }
}

// States read before their assignment are their stored values, names are
// rebound by assignment, outputs may be inputs or constants, a swap of two
// states through a temporary, and the forms the compiler rewrites (a value
// computed once, a state written in place, a fused step).
TEST(Program, StatementsStatesAndOutputsBitForBit) {
    const char* programs[] = {
        "state a\nstate b\nu = a\na = b\nb = u\nw = w + a - b\n",
        "state m\nm = m * 0.5 + g\nw = w - eta * m\nm = m + w\n",
        "state v\nv = g\nw = g\n",
        "state v\nv = 3\nw = 2 * eta\n",
        "w = w - eta * clip(g, -1, 1) * if(is_bias, 0.5, 1)\n",
        "scale = min(1, 2 / norm(g))\nw = w - eta * scale * g * (t / T)^2 * 0^stage\n",
        "w = 1 / g\nw = w + log(g) - sqrt(g) + stage\n",
        // States written where they are computed and read from there, two
        // states with one value, a state's value the result.
        "state a\nstate b\na = g * 2\nb = a\nw = a + b\n",
        "state m\nstate v\nm = interp(g, m, beta1)\nv = m * m - v\nw = w - eta * m / (sqrt(v) + 1)\n",
        "state m\nq = m + g\nm = q\nw = (m + g) * (m + g) + q\n",
        "state m\nm = g * eta\nw = m\n",
        // if() on a uniform and on a constant condition; steps fused with an
        // array operand.
        "state b\nb = if(t == 1, 1, b) * beta1\nw = w - b * g + if(1, g, 2) - if(0, 1, g)\n",
        "w = (g * 3) * w - (g - 1) / w + (sin(g) * w) * sin(g)\n",
    };
    std::vector<double> g = awkward;
    const size_t n = g.size();
    std::vector<double> w(n), isBias(n);
    for (size_t i = 0; i < n; i++) {
        w[i] = 0.25 * static_cast<double>(i) - 1;
        isBias[i] = static_cast<double>(i % 2);
    }
    const double u[7] = {3, 10, 1, 0.01, 0.9, 0.99, 2.5};
    for (const char* text : programs) {
        SCOPED_TRACE(text);
        const auto compiled = compileProgram(text, ruleVocabulary(), n);
        ASSERT_TRUE(compiled.program) << compiled.error.message;
        const language::Program& p = *compiled.program;
        const size_t k = p.states().size();
        std::vector<std::vector<double>> s1(k), s2(k);
        for (size_t j = 0; j < k; j++) {
            s1[j].resize(n);
            for (size_t i = 0; i < n; i++) s1[j][i] = 0.5 * static_cast<double>(i + j) - 2;
            s2[j] = s1[j];
        }
        Workspace ws(p);
        std::vector<double> w1(n), w2 = w;
        for (size_t i = 0; i < n; i++) {
            const double element[3] = {g[i], w[i], isBias[i]};
            double state[language::maxStates];
            for (size_t j = 0; j < k; j++) state[j] = s1[j][i];
            w1[i] = p.evaluate(element, u, state, ws);
            for (size_t j = 0; j < k; j++) s1[j][i] = state[j];
        }
        const double* elements[] = {g.data(), w2.data(), isBias.data()};
        std::vector<double*> states;
        for (auto& s : s2) states.push_back(s.data());
        p.evaluateChunk(n, elements, u, states.data(), w2.data(), ws);
        for (size_t i = 0; i < n; i++) {
            EXPECT_TRUE(same(w1[i], w2[i])) << i;
            for (size_t j = 0; j < k; j++) EXPECT_TRUE(same(s1[j][i], s2[j][i])) << i;
        }
    }
    // The swap by hand.
    const auto swap = compileProgram(programs[0], ruleVocabulary(), 1);
    Workspace ws(*swap.program);
    double state[2] = {1, 2};
    const double element[3] = {0, 10, 0};
    EXPECT_EQ(swap.program->evaluate(element, u, state, ws), 10 + 2 - 1);
    EXPECT_EQ(state[0], 2);
    EXPECT_EQ(state[1], 1);
}

TEST(Program, RefusedWithMessageLineAndColumn) {
    const Bad cases[] = {
        {"state m\nw = w - g\n", "state 'm' is never assigned", 1, 7},
        {"param a = 1\nw = a\n", "param 'a' needs a range: param a = DEFAULT in [LOW, HIGH]", 1, 7},
        {"param a = 1 in [2, 0]\nw = a\n", "param 'a': LOW 2 is above HIGH 0", 1, 17},
        {"param a = 5 in [0, 1]\nw = a\n", "param 'a': default 5 is outside [0, 1]", 1, 11},
        {"param a = -1 in [-2, 0] log\nw = a\n", "param 'a': a log range needs LOW > 0", 1, 18},
        {"param eta = 1 in [0, 2]\nw = w\n", "'eta' is reserved and cannot name a param", 1, 7},
        {"param g = 1 in [0, 2]\nw = w\n", "'g' is already an input's name", 1, 7},
        {"param a = 1 in [0, 2]\nstate a\nw = w\n", "'a' is declared twice", 2, 7},
        {"state sin\nw = w\n", "'sin' is a function's name", 1, 7},
        {"u = 1\n", "the program never assigns 'w'", 2, 1},
        {"w = w - g", "", 0, 0},  // accepted: no final newline needed
        {"w = v\nv = 2\n", "'v' is used before it is assigned", 1, 5},
        {"v = v + 1\nw = v\n", "'v' is used before it is assigned", 1, 5},
        {"w = w - ggg\n", "unknown name 'ggg' (did you mean 'g'?)", 1, 9},
        {"w = w - signn(g)\n", "unknown function 'signn' (did you mean 'sign'?)", 1, 9},
        {"w = w -\n", "expected a number, a name or '(', found the end of the line", 1, 8},
        {"w = w - g g\n", "expected the end of the line, found 'g'", 1, 11},
        {"g = 1\nw = g\n", "cannot assign 'g': an input", 1, 1},
        {"eta = 1\nw = g\n", "cannot assign 'eta': an input", 1, 1},
        {"param a = 1 in [0, 2]\na = 1\nw = g\n", "cannot assign 'a': a param", 2, 1},
        {"pi = 3\nw = g\n", "cannot assign 'pi': a constant", 1, 1},
        {"w = g\nstate m\nm = 1\n", "declarations come before the statements", 2, 1},
        {"w + 1\n", "expected a statement NAME = EXPR, found 'w'", 1, 1},
        {"w = norm(w)\n", "'norm' is a reduction: write norm(g)", 1, 5},
        {"w = norm\n", "'norm' is a function: write norm(...)", 1, 5},
        {"# only a comment\n", "the program never assigns 'w'", 2, 1},
        {"w = w ^ $\n", "unexpected character '$'", 1, 9},
    };
    for (const Bad& b : cases) {
        if (b.line == 0) {
            EXPECT_TRUE(compileProgram(b.text, ruleVocabulary(), 1).program) << b.text;
            continue;
        }
        expectRefused(b, false, ruleVocabulary());
    }
}

TEST(Program, Limits) {
    std::string states, assign;
    for (int k = 0; k < 8; k++) {
        states += "state s" + std::to_string(k) + "\n";
        assign += "s" + std::to_string(k) + " = g\n";
    }
    EXPECT_TRUE(compileProgram(states + assign + "w = g\n", ruleVocabulary(), 1).program);
    const auto nine = compileProgram(states + "state s8\n" + assign + "s8 = g\nw = g\n", ruleVocabulary(), 1);
    EXPECT_EQ(nine.error.message, "more than 8 states");
    EXPECT_EQ(nine.error.line, 9);

    std::string statements;
    for (int k = 0; k < 63; k++) statements += "u = g\n";
    EXPECT_TRUE(compileProgram(statements + "w = u\n", ruleVocabulary(), 1).program);
    const auto many = compileProgram(statements + "u = g\nw = u\n", ruleVocabulary(), 1);
    EXPECT_EQ(many.error.message, "more than 64 statements");
    EXPECT_EQ(many.error.line, 65);

    const std::string padding(16384 - 6, '#');
    EXPECT_TRUE(compileProgram("w = g\n" + padding, ruleVocabulary(), 1).program);
    EXPECT_EQ(compileProgram("w = g\n#" + padding, ruleVocabulary(), 1).error.message,
              "the program is longer than 16384 bytes");
}

TEST(Program, CanonicalTextRoundTrips) {
    const auto first = compileProgram(lion, ruleVocabulary(), 1);
    ASSERT_TRUE(first.program);
    const std::string text = first.program->canonical();
    EXPECT_EQ(text,
              "param lr = 0.001 in [1e-05, 1] log\n"
              "param wd = 0.01 in [0, 1]\n"
              "state m\n"
              "c = interp(g, m, beta1)\n"
              "w = w - lr * (sign(c) + wd * w)\n"
              "m = interp(g, m, beta2)\n");
    for (bool full : {false, true}) {
        const auto again = compileProgram(first.program->canonical(full), ruleVocabulary(), 1);
        ASSERT_TRUE(again.program);
        EXPECT_EQ(again.program->canonical(), text);
    }
}

}  // namespace
