// The expression language: a formula in the host's variables (a target in
// `x`), or a short straight-line program of declarations and statements (an
// update rule over `g`, `w`, its params and states). Parsed and checked once
// (names, limits, one-line messages with line and column), compiled to a flat
// program of numbered slots, and evaluated one value at a time or a chunk of
// values at a time; both evaluators call the same scalar functions on the
// same values in the same order, so they give the same bits. Nothing
// allocates during evaluation: a Workspace, made once per thread, holds every
// register for chunks of up to the program's maximum chunk.
//
// The module knows nothing of its hosts: a host describes its names in a
// Vocabulary, compiles a text with compileFormula or compileProgram, and
// evaluates the Program with the inputs laid out as below.
//
//   language::Vocabulary v;
//   v.elementInputs = {"x"};
//   auto compiled = language::compileFormula("4*(x-0.5)^2", v, 1024);
//   if (!compiled.program) { std::cerr << language::formatError("--target", text, compiled.error); ... }
//   language::Workspace ws(*compiled.program);
//   const double* inputs[] = {xs};
//   compiled.program->evaluateChunk(n, inputs, nullptr, nullptr, ys, ws);  // n <= 1024
//
// Both evaluators give the same bits for every result but NaN; a NaN is a
// NaN in both (which NaN an operation on NaNs gives is the compiler's).
//
// Input layout (both evaluators):
// - element inputs: one value (scalar evaluator) or one array of n values
//   (chunk evaluator) per name of Vocabulary::elementInputs, in its order;
// - uniforms: one value per name of Vocabulary::uniforms, then one per
//   reduction of Vocabulary::reductions, then one per declared param in
//   declaration order (Program::uniformCount() in all; Program::uniformIndex
//   finds a name, a reduction by its text such as "norm(g)");
// - states: one value or one array of n values per declared state, in
//   declaration order; read at the start (a state read before the program
//   assigns it is its stored value) and holding the final value at the end;
// - result: the formula's value, or the program's final value of
//   Vocabulary::output (e.g. `w`). The result array may be an element
//   input's very array (w updated in place; not a partly overlapping one):
//   the result at index i is written after every input at index i is read.
//   The state arrays are distinct from each other, from the element inputs
//   and from the result (a state may be written as soon as its last value
//   is known).
//
// The grammar, the operations and the limits are in docs/language.md.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace language {

// The names a host gives a text.
struct Vocabulary {
    // Per-element variables: a value per element (e.g. x; or g, w, is_bias).
    std::vector<std::string> elementInputs;
    // Uniform scalars: one value for a whole evaluation (e.g. t, T, stage, eta).
    std::vector<std::string> uniforms;
    // Host-computed reductions written as a call of a function on an element
    // input, e.g. {"norm", "g"} for `norm(g)`; a uniform to the program.
    struct Reduction {
        std::string function;
        std::string argument;
    };
    std::vector<Reduction> reductions;
    // The rule functions sign, clip and interp; off for targets.
    bool ruleFunctions = false;
    // Names a declared param or state may not take (e.g. the host's settings).
    std::vector<std::string> reserved;
    // Program mode: the name the program must assign (an element input).
    std::string output = "w";
};

// A refused text: a one-line message and where (1-based; the column counts
// characters, not bytes).
struct Error {
    std::string message;
    int line = 0;
    int column = 0;
};

// "WHERE:LINE:COL: message", then the text's line and a caret under the
// column ("WHERE" is a file name or an option such as --target), each line
// ending in '\n'. Without caret only the first line.
std::string formatError(const std::string& where, const std::string& text, const Error& error, bool caret = true);

// A param declared by `param NAME = DEFAULT in [LOW, HIGH] [log]`.
struct Param {
    std::string name;
    double defaultValue = 0;
    double low = 0;
    double high = 0;
    bool logScale = false;
};

class Workspace;

// A compiled formula or program. Immutable and shareable between threads
// (each with a Workspace of its own).
class Program {
public:
    // Program mode: the declarations.
    const std::vector<Param>& params() const { return params_; }
    const std::vector<std::string>& states() const { return states_; }
    // The number of uniform values an evaluation reads, and the index of a
    // uniform, reduction ("norm(g)") or param by name (-1 when none).
    std::size_t uniformCount() const { return uniformNames_.size(); }
    int uniformIndex(const std::string& name) const;
    std::size_t elementInputCount() const { return elementCount_; }
    std::size_t maxChunk() const { return maxChunk_; }
    // The 8-byte words a Workspace of this program holds, in three arrays
    // (its scalars, its registers, its table of operand pointers), for
    // memory estimates.
    std::size_t workspaceDoubles() const;
    // Whether the text reads the element input of this index at all.
    bool readsElementInput(std::size_t index) const;
    // Whether the text reads the uniform, reduction or param of this index at all.
    bool readsUniform(std::size_t index) const;

    // The canonical text (for --dry-run): every number in shortest
    // round-trip form, one space around each binary operator but ^, params,
    // states, then statements, one a line, no comments. Full: every
    // operation in parentheses; otherwise only the parentheses the
    // precedence needs. Either parses to the same program (same
    // instructions, same bits); near a limit it can be longer or deeper
    // than its source.
    std::string canonical(bool fullParentheses = false) const;

    // One value: element[i] per element input, state[k] per state (updated),
    // uniforms as above; returns the result.
    double evaluate(const double* element, const double* uniforms, double* state, Workspace& ws) const;
    // A chunk of n <= maxChunk() values: elements[i][j], states[k][j]
    // (updated), result[j], for j < n.
    void evaluateChunk(std::size_t n, const double* const* elements, const double* uniforms, double* const* states,
                       double* result, Workspace& ws) const;

    // The compiled form, for the module's own evaluators and printer.
    struct Instruction;
    struct Node;
    struct Statement;
    struct Step;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

private:
    friend class Compiler;
    friend class Workspace;
    Program();
    bool formula_ = true;
    std::size_t elementCount_ = 0;
    std::size_t maxChunk_ = 0;
    std::vector<Param> params_;
    std::vector<std::string> states_;
    std::vector<std::string> uniformNames_;
    std::vector<std::string> elementNames_;
    std::vector<bool> elementRead_;
    std::vector<bool> uniformRead_;
    // The parsed text (for the printer).
    std::vector<Node> nodes_;
    std::vector<Statement> statements_;
    int root_ = -1;
    // The flat program: constants and uniforms in scalar slots; scalar
    // instructions (uniforms and constants only) run once per evaluation,
    // vector instructions once per element.
    std::vector<double> constants_;
    std::vector<Instruction> scalarCode_;
    std::vector<Instruction> vectorCode_;
    std::size_t scalarSlots_ = 0;
    std::size_t vectorRegisters_ = 0;
    // Where each output is at the end: the result, then each state.
    struct Operand {
        int kind = 0;
        int index = 0;
    };
    Operand resultValue_;
    std::vector<Operand> stateValues_;
    // The chunk evaluator's form of vectorCode_: each instruction one call
    // of a loop compiled for its operation, operand shapes and fused step,
    // its operands entries of a table of pointers (registers, slots,
    // uniforms, element inputs, states, result, then a zero).
    std::vector<Step> steps_;
    std::size_t tableUniforms_ = 0;
    std::size_t tableElements_ = 0;
    std::size_t tableStates_ = 0;
    std::size_t tableResult_ = 0;
    std::size_t tableSize_ = 0;
    int tableIndex(const Operand& o) const;
};

// The registers of one thread's evaluations of one program; allocates once.
class Workspace {
public:
    explicit Workspace(const Program& program);
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

private:
    friend class Program;
    std::vector<double> scalars_;
    std::vector<double> registers_;  // vectorRegisters * maxChunk
    // The chunk evaluator's operand table: the registers' and slots'
    // entries fixed here, the others written by every call.
    std::vector<double*> table_;
};

struct Compiled {
    std::unique_ptr<Program> program;  // null when refused
    Error error;
};

// Limits.
constexpr std::size_t maxFormulaBytes = 4096;
constexpr std::size_t maxProgramBytes = 16384;
constexpr int maxDepth = 64;
constexpr int maxStates = 8;
constexpr int maxStatements = 64;
constexpr int maxIntegerPower = 16;

// A formula: one expression in the vocabulary. maxChunk: the most values an
// evaluateChunk call passes (at least 1).
Compiled compileFormula(const std::string& text, const Vocabulary& vocabulary, std::size_t maxChunk);
// A program: declarations, then statements `NAME = EXPR`, one a line.
Compiled compileProgram(const std::string& text, const Vocabulary& vocabulary, std::size_t maxChunk);

}  // namespace language
