// The expression language: lexer, parser and checker (one pass over the
// tokens, names resolved as they are read), lowering to the flat program
// (constant folding, values computed once, dead-code removal, fused steps,
// states written in place, registers), the two evaluators and the
// canonical printer.
#include "language/Expression.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "language/Scalar.h"

namespace language {

namespace {

enum class Op : std::uint8_t {
    Neg, Sin, Cos, Tan, Exp, Log, Sqrt, Abs, Tanh, Floor, Ceil, Sign, PowI, Copy,
    Add, Sub, Mul, Div, Pow, Min, Max, Lt, Le, Gt, Ge, Eq, Ne,
    If, Clip, Interp
};

int arityOf(Op op) {
    if (op <= Op::Copy) return 1;
    if (op <= Op::Ne) return 2;
    return 3;
}

struct Function {
    const char* name;
    Op op;
    int arity;
    bool rule;  // only with Vocabulary::ruleFunctions
};

const Function functions[] = {
    {"sin", Op::Sin, 1, false},    {"cos", Op::Cos, 1, false},     {"tan", Op::Tan, 1, false},
    {"exp", Op::Exp, 1, false},    {"log", Op::Log, 1, false},     {"sqrt", Op::Sqrt, 1, false},
    {"abs", Op::Abs, 1, false},    {"tanh", Op::Tanh, 1, false},   {"floor", Op::Floor, 1, false},
    {"ceil", Op::Ceil, 1, false},  {"min", Op::Min, 2, false},     {"max", Op::Max, 2, false},
    {"if", Op::If, 3, false},      {"sign", Op::Sign, 1, true},    {"clip", Op::Clip, 3, true},
    {"interp", Op::Interp, 3, true},
};

const Function* findFunction(const std::string& name) {
    for (const Function& f : functions)
        if (name == f.name) return &f;
    return nullptr;
}

constexpr double piValue = 3.141592653589793238462643383279502884;
constexpr double eValue = 2.718281828459045235360287471352662498;

// The one place an operation is applied to values: folding, scalar
// instructions and the one-value evaluator.
double apply(Op op, int n, double a, double b, double c) {
    switch (op) {
        case Op::Neg: return scalar::neg(a);
        case Op::Sin: return scalar::sin(a);
        case Op::Cos: return scalar::cos(a);
        case Op::Tan: return scalar::tan(a);
        case Op::Exp: return scalar::exp(a);
        case Op::Log: return scalar::log(a);
        case Op::Sqrt: return scalar::sqrt(a);
        case Op::Abs: return scalar::abs(a);
        case Op::Tanh: return scalar::tanh(a);
        case Op::Floor: return scalar::floor(a);
        case Op::Ceil: return scalar::ceil(a);
        case Op::Sign: return scalar::sign(a);
        case Op::PowI: return scalar::powi(a, n);
        case Op::Copy: return a;
        case Op::Add: return scalar::add(a, b);
        case Op::Sub: return scalar::sub(a, b);
        case Op::Mul: return scalar::mul(a, b);
        case Op::Div: return scalar::div(a, b);
        case Op::Pow: return scalar::pow(a, b);
        case Op::Min: return scalar::min(a, b);
        case Op::Max: return scalar::max(a, b);
        case Op::Lt: return scalar::lt(a, b);
        case Op::Le: return scalar::le(a, b);
        case Op::Gt: return scalar::gt(a, b);
        case Op::Ge: return scalar::ge(a, b);
        case Op::Eq: return scalar::eq(a, b);
        case Op::Ne: return scalar::ne(a, b);
        case Op::If: return scalar::choose(a, b, c);
        case Op::Clip: return scalar::clip(a, b, c);
        case Op::Interp: return scalar::interp(a, b, c);
    }
    return a;
}

// Operand kinds of the flat program.
enum : int { kSlot, kUniform, kElement, kState, kReg, kResult };

bool isVector(int kind) { return kind >= kElement; }

enum class NodeKind : std::uint8_t { Number, Constant, Element, Uniform, State, Local, Neg, Binary, Call };

std::string shortest(double v) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

int editDistance(const std::string& a, const std::string& b) {
    std::vector<int> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); i++) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); j++) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// ASCII classes, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

struct Failure {
    size_t pos;
    std::string message;
};

[[noreturn]] void fail(size_t pos, std::string message) { throw Failure{pos, std::move(message)}; }

}  // namespace

struct Program::Node {
    NodeKind kind = NodeKind::Number;
    Op op = Op::Copy;
    double value = 0;
    bool integerText = false;  // a literal of digits alone
    int a = -1, b = -1, c = -1;
    int index = 0;  // element, uniform or state index; statement for Local
    std::string name;
    size_t pos = 0;
};

struct Program::Statement {
    std::string target;
    int node = -1;
    int state = -1;  // the state it assigns, or -1
    bool output = false;
};

struct Program::Instruction {
    Op op = Op::Copy;
    int n = 0;
    Operand d, a, b, c;
    // A fused step on the value before it is stored: post(value, p), or
    // post(p, value) when scalarFirst; Copy when none. p is a scalar or an
    // array.
    Op post = Op::Copy;
    bool scalarFirst = false;
    Operand p;
};

namespace {

// One instruction's loop over a chunk: d[i] = post(op(a, b, c)) for i < n,
// each operand an array or a scalar (*a) as the loop was compiled for, p
// the fused step's scalar.
using StepLoop = void (*)(std::size_t n, const double* a, const double* b, const double* c, double* d,
                          const double* p);
// The loop of an operation (n: PowI's exponent), its operands' shape (bit
// 0, 1, 2: a, b, c an array) and its fused step.
StepLoop stepLoopFor(Op op, int n, int shape, Op post, bool scalarFirst);

}  // namespace

struct Program::Step {
    StepLoop loop = nullptr;
    int a = 0, b = 0, c = 0, p = 0, d = 0;
};

int Program::tableIndex(const Operand& o) const {
    switch (o.kind) {
        case kReg: return o.index;
        case kSlot: return static_cast<int>(vectorRegisters_) + o.index;
        case kUniform: return static_cast<int>(tableUniforms_) + o.index;
        case kElement: return static_cast<int>(tableElements_) + o.index;
        case kState: return static_cast<int>(tableStates_) + o.index;
        case kResult: return static_cast<int>(tableResult_);
        default: return static_cast<int>(tableResult_) + 1;  // the zero
    }
}

Program::Program() = default;
Program::~Program() = default;

int Program::uniformIndex(const std::string& name) const {
    for (size_t i = 0; i < uniformNames_.size(); i++)
        if (uniformNames_[i] == name) return static_cast<int>(i);
    return -1;
}

bool Program::readsElementInput(std::size_t index) const { return index < elementRead_.size() && elementRead_[index]; }
bool Program::readsUniform(std::size_t index) const { return index < uniformRead_.size() && uniformRead_[index]; }

// --- Lexer, parser, checker ----------------------------------------------------

class Compiler {
public:
    Compiler(const std::string& text, const Vocabulary& vocabulary, bool formula, std::size_t maxChunk)
        : text_(text), vocabulary_(vocabulary), formula_(formula), program_(new Program) {
        program_->formula_ = formula;
        program_->maxChunk_ = maxChunk < 1 ? 1 : maxChunk;
        program_->elementCount_ = vocabulary.elementInputs.size();
        program_->elementNames_ = vocabulary.elementInputs;
        program_->elementRead_.assign(vocabulary.elementInputs.size(), false);
    }

    Compiled run();

private:
    enum class Tok { Number, Name, Op, Newline, End };
    struct Token {
        Tok kind;
        size_t pos;
        std::string text;
        double value = 0;
        bool integerText = false;
    };
    struct Symbol {
        enum Kind { Element, Uniform, Param, State, Local, Constant } kind;
        int index;
    };

    void lex();
    void lexNumber(size_t& i);
    const Token& peek() const { return tokens_[next_]; }
    bool isOp(const char* op) const { return peek().kind == Tok::Op && peek().text == op; }
    bool isName(const char* name) const { return peek().kind == Tok::Name && peek().text == name; }
    std::string describe(const Token& t) const;
    void expectOp(const char* op, const char* what);
    int addNode(Program::Node node);
    int parseExpression();
    int parseComparison();
    int parseSum();
    int parseTerm();
    int parseUnary();
    int parsePower();
    int parsePrimary();
    int parseName();
    void enter(size_t pos);
    void leave() { depth_--; }
    std::string suggestion(const std::string& name, bool function) const;
    void parseProgram();
    void parseParam();
    void parseState();
    void parseStatement();
    double parseSignedNumber(const char* what);
    void endOfLine();
    void declare(const Token& name, const char* what);
    void lower();

    const std::string& text_;
    const Vocabulary& vocabulary_;
    bool formula_;
    std::unique_ptr<Program> program_;
    std::vector<Token> tokens_;
    size_t next_ = 0;
    int depth_ = 0;
    std::map<std::string, Symbol> symbols_;
    std::map<std::string, size_t> assignedAt_;  // the first line assigning each name
    std::vector<size_t> stateDeclared_;
    std::vector<bool> stateAssigned_;
    bool outputAssigned_ = false;
};

void Compiler::lex() {
    const std::string& s = text_;
    size_t i = 0;
    while (i < s.size()) {
        const char ch = s[i];
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            i++;
        } else if (ch == '\n') {
            if (formula_) fail(i, "a formula is one line");
            tokens_.push_back({Tok::Newline, i, "\n"});
            i++;
        } else if (ch == '#' && !formula_) {
            while (i < s.size() && s[i] != '\n') i++;
        } else if (isDigit(ch) || (ch == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
            lexNumber(i);
        } else if (isNameStart(ch)) {
            const size_t start = i;
            while (i < s.size() && isNameChar(s[i])) i++;
            tokens_.push_back({Tok::Name, start, s.substr(start, i - start)});
        } else {
            static const char* const pairs[] = {"<=", ">=", "==", "!="};
            bool found = false;
            for (const char* p : pairs)
                if (s.compare(i, 2, p) == 0) {
                    tokens_.push_back({Tok::Op, i, p});
                    i += 2;
                    found = true;
                    break;
                }
            if (found) continue;
            if (std::strchr("+-*/^(),<>=[]", ch) != nullptr && ch != '\0') {
                tokens_.push_back({Tok::Op, i, std::string(1, ch)});
                i++;
                continue;
            }
            const unsigned char u = static_cast<unsigned char>(ch);
            if (u >= 0x21 && u < 0x7f) fail(i, std::string("unexpected character '") + ch + "'");
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", u);
            fail(i, std::string("unexpected byte ") + hex);
        }
    }
    tokens_.push_back({Tok::End, s.size(), ""});
}

// Digits with an optional fraction and exponent, as the program's settings
// read numbers (no sign: a minus is the operator); finite, and a nonzero text
// never underflows to zero or a subnormal.
void Compiler::lexNumber(size_t& i) {
    const std::string& s = text_;
    const size_t start = i;
    auto digit = [&](size_t k) { return k < s.size() && isDigit(s[k]); };
    bool nonzero = false;
    while (digit(i)) nonzero |= s[i++] != '0';
    bool integer = true;
    if (i < s.size() && s[i] == '.') {
        integer = false;
        i++;
        while (digit(i)) nonzero |= s[i++] != '0';
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        integer = false;
        size_t k = i + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
        if (!digit(k)) fail(i, "a number's exponent needs digits");
        i = k;
        while (digit(i)) i++;
    }
    const std::string number = s.substr(start, i - start);
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range || result.ptr != number.data() + number.size() ||
        !std::isfinite(value) || (nonzero && std::fabs(value) < DBL_MIN))
        fail(start, "number '" + number + "' is out of range");
    Token t{Tok::Number, start, number, value, integer};
    tokens_.push_back(t);
}

std::string Compiler::describe(const Token& t) const {
    switch (t.kind) {
        case Tok::Newline: return "the end of the line";
        case Tok::End: return formula_ ? "the end of the formula" : "the end of the program";
        default: return "'" + t.text + "'";
    }
}

void Compiler::expectOp(const char* op, const char* what) {
    if (!isOp(op)) fail(peek().pos, std::string("expected ") + what + ", found " + describe(peek()));
    next_++;
}

int Compiler::addNode(Program::Node node) {
    program_->nodes_.push_back(std::move(node));
    return static_cast<int>(program_->nodes_.size() - 1);
}

void Compiler::enter(size_t pos) {
    if (++depth_ > maxDepth) fail(pos, "nested deeper than " + std::to_string(maxDepth) + " levels");
}

int Compiler::parseExpression() { return parseComparison(); }

int Compiler::parseComparison() {
    const int left = parseSum();
    static const std::pair<const char*, Op> ops[] = {{"<", Op::Lt},  {"<=", Op::Le}, {">", Op::Gt},
                                                     {">=", Op::Ge}, {"==", Op::Eq}, {"!=", Op::Ne}};
    for (const auto& [text, op] : ops) {
        if (!isOp(text)) continue;
        Program::Node node;
        node.kind = NodeKind::Binary;
        node.op = op;
        node.pos = peek().pos;
        next_++;
        node.a = left;
        node.b = parseSum();
        for (const auto& other : ops)
            if (isOp(other.first)) fail(peek().pos, "comparisons do not chain: use parentheses");
        return addNode(node);
    }
    return left;
}

int Compiler::parseSum() {
    int left = parseTerm();
    while (isOp("+") || isOp("-")) {
        Program::Node node;
        node.kind = NodeKind::Binary;
        node.op = peek().text == "+" ? Op::Add : Op::Sub;
        node.pos = peek().pos;
        next_++;
        node.a = left;
        node.b = parseTerm();
        left = addNode(node);
    }
    return left;
}

int Compiler::parseTerm() {
    int left = parseUnary();
    while (isOp("*") || isOp("/")) {
        Program::Node node;
        node.kind = NodeKind::Binary;
        node.op = peek().text == "*" ? Op::Mul : Op::Div;
        node.pos = peek().pos;
        next_++;
        node.a = left;
        node.b = parseUnary();
        left = addNode(node);
    }
    return left;
}

int Compiler::parseUnary() {
    if (!isOp("-")) return parsePower();
    Program::Node node;
    node.kind = NodeKind::Neg;
    node.op = Op::Neg;
    node.pos = peek().pos;
    enter(node.pos);
    next_++;
    node.a = parseUnary();
    leave();
    return addNode(node);
}

int Compiler::parsePower() {
    const int base = parsePrimary();
    if (!isOp("^")) return base;
    Program::Node node;
    node.kind = NodeKind::Binary;
    node.op = Op::Pow;
    node.pos = peek().pos;
    enter(node.pos);
    next_++;
    node.a = base;
    node.b = parseUnary();
    leave();
    return addNode(node);
}

int Compiler::parsePrimary() {
    const Token& t = peek();
    if (t.kind == Tok::Number) {
        Program::Node node;
        node.kind = NodeKind::Number;
        node.value = t.value;
        node.integerText = t.integerText;
        node.pos = t.pos;
        next_++;
        return addNode(node);
    }
    if (t.kind == Tok::Name) return parseName();
    if (isOp("(")) {
        enter(t.pos);
        next_++;
        const int inner = parseExpression();
        expectOp(")", "')'");
        leave();
        return inner;
    }
    fail(t.pos, "expected a number, a name or '(', found " + describe(t));
}

std::string Compiler::suggestion(const std::string& name, bool function) const {
    std::vector<std::string> candidates;
    if (function) {
        for (const Function& f : functions)
            if (!f.rule || vocabulary_.ruleFunctions) candidates.push_back(f.name);
        for (const auto& r : vocabulary_.reductions) candidates.push_back(r.function);
    } else {
        for (const auto& [known, symbol] : symbols_) candidates.push_back(known);
    }
    // The nearest name within two edits that shares at least one character
    // with it; else, for a small vocabulary, the list.
    std::string best;
    int bestDistance = 3;
    for (const std::string& c : candidates) {
        const int d = editDistance(name, c);
        if (d < bestDistance && d < static_cast<int>(name.size())) {
            bestDistance = d;
            best = c;
        }
    }
    if (best.empty() && !candidates.empty() && candidates.size() <= 12) {
        std::string list;
        for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
        return " (known: " + list + ")";
    }
    return best.empty() ? "" : " (did you mean '" + best + "'?)";
}

int Compiler::parseName() {
    const Token t = peek();
    next_++;
    Program::Node node;
    node.pos = t.pos;
    node.name = t.text;
    if (isOp("(")) {
        for (size_t r = 0; r < vocabulary_.reductions.size(); r++) {
            const auto& reduction = vocabulary_.reductions[r];
            if (reduction.function != t.text) continue;
            if (next_ + 2 < tokens_.size() && tokens_[next_ + 1].kind == Tok::Name && tokens_[next_ + 1].text == reduction.argument &&
                tokens_[next_ + 2].kind == Tok::Op && tokens_[next_ + 2].text == ")") {
                next_ += 3;
                node.kind = NodeKind::Uniform;
                node.index = static_cast<int>(vocabulary_.uniforms.size() + r);
                node.name = reduction.function + "(" + reduction.argument + ")";
                return addNode(node);
            }
        }
        for (const auto& reduction : vocabulary_.reductions)
            if (reduction.function == t.text)
                fail(t.pos, "'" + t.text + "' is a reduction: write " + reduction.function + "(" +
                                reduction.argument + ")");
        const Function* f = findFunction(t.text);
        if (f == nullptr || (f->rule && !vocabulary_.ruleFunctions)) {
            if (f != nullptr) fail(t.pos, "function '" + t.text + "' is not available here (rule programs only)");
            if (symbols_.count(t.text) != 0) fail(t.pos, "'" + t.text + "' is not a function");
            fail(t.pos, "unknown function '" + t.text + "'" + suggestion(t.text, true));
        }
        enter(t.pos);
        next_++;
        int args[3] = {-1, -1, -1};
        int count = 0;
        if (!isOp(")")) {
            while (true) {
                const int arg = parseExpression();
                if (count < 3) args[count] = arg;
                count++;
                if (!isOp(",")) break;
                next_++;
            }
        }
        if (!isOp(")")) fail(peek().pos, "expected ',' or ')', found " + describe(peek()));
        next_++;
        leave();
        if (count != f->arity)
            fail(t.pos, std::string(f->name) + " takes " + std::to_string(f->arity) +
                            (f->arity == 1 ? " argument" : " arguments") + ", not " + std::to_string(count));
        node.kind = NodeKind::Call;
        node.op = f->op;
        node.a = args[0];
        node.b = args[1];
        node.c = args[2];
        return addNode(node);
    }
    const auto found = symbols_.find(t.text);
    if (found == symbols_.end()) {
        if (findFunction(t.text) != nullptr || [&] {
                for (const auto& r : vocabulary_.reductions)
                    if (r.function == t.text) return true;
                return false;
            }())
            fail(t.pos, "'" + t.text + "' is a function: write " + t.text + "(...)");
        const auto later = assignedAt_.find(t.text);
        if (later != assignedAt_.end()) fail(t.pos, "'" + t.text + "' is used before it is assigned");
        fail(t.pos, "unknown name '" + t.text + "'" + suggestion(t.text, false));
    }
    const Symbol& symbol = found->second;
    node.index = symbol.index;
    switch (symbol.kind) {
        case Symbol::Element: node.kind = NodeKind::Element; break;
        case Symbol::Uniform:
        case Symbol::Param: node.kind = NodeKind::Uniform; break;
        case Symbol::State: node.kind = NodeKind::State; break;
        case Symbol::Local: node.kind = NodeKind::Local; break;
        case Symbol::Constant:
            node.kind = NodeKind::Constant;
            node.value = symbol.index == 0 ? piValue : eValue;
            break;
    }
    return addNode(node);
}

// --- Programs ------------------------------------------------------------------

void Compiler::endOfLine() {
    if (peek().kind == Tok::Newline) {
        next_++;
        return;
    }
    if (peek().kind != Tok::End) fail(peek().pos, "expected the end of the line, found " + describe(peek()));
}

void Compiler::declare(const Token& name, const char* what) {
    if (name.kind != Tok::Name) fail(name.pos, std::string("expected the ") + what + "'s name, found " + describe(name));
    const std::string& n = name.text;
    if (n == "param" || n == "state") fail(name.pos, "'" + n + "' is a keyword");
    if (findFunction(n) != nullptr) fail(name.pos, "'" + n + "' is a function's name");
    for (const auto& r : vocabulary_.reductions)
        if (r.function == n) fail(name.pos, "'" + n + "' is a function's name");
    for (const std::string& reserved : vocabulary_.reserved)
        if (reserved == n) fail(name.pos, "'" + n + "' is reserved and cannot name a " + what);
    if (symbols_.count(n) != 0) {
        const Symbol::Kind kind = symbols_.at(n).kind;
        if (kind == Symbol::Param || kind == Symbol::State) fail(name.pos, "'" + n + "' is declared twice");
        fail(name.pos, "'" + n + "' is already an input's name");
    }
}

double Compiler::parseSignedNumber(const char* what) {
    bool negative = false;
    if (isOp("-")) {
        negative = true;
        next_++;
    }
    if (peek().kind != Tok::Number) fail(peek().pos, std::string("expected ") + what + ", found " + describe(peek()));
    const double v = peek().value;
    next_++;
    return negative ? -v : v;
}

void Compiler::parseParam() {
    next_++;  // param
    const Token name = peek();
    declare(name, "param");
    next_++;
    expectOp("=", "'=' and the default");
    const size_t defaultPos = peek().pos;
    Param p;
    p.name = name.text;
    p.defaultValue = parseSignedNumber("the default value");
    if (!isName("in"))
        fail(peek().kind == Tok::Newline || peek().kind == Tok::End ? name.pos : peek().pos,
             "param '" + p.name + "' needs a range: param " + p.name + " = DEFAULT in [LOW, HIGH]");
    next_++;
    expectOp("[", "'['");
    const size_t lowPos = peek().pos;
    p.low = parseSignedNumber("the range's low end");
    expectOp(",", "','");
    p.high = parseSignedNumber("the range's high end");
    expectOp("]", "']'");
    if (isName("log")) {
        p.logScale = true;
        next_++;
    }
    if (p.low > p.high)
        fail(lowPos, "param '" + p.name + "': LOW " + shortest(p.low) + " is above HIGH " + shortest(p.high));
    if (p.logScale && !(p.low > 0))
        fail(lowPos, "param '" + p.name + "': a log range needs LOW > 0");
    if (!(p.defaultValue >= p.low && p.defaultValue <= p.high))
        fail(defaultPos, "param '" + p.name + "': default " + shortest(p.defaultValue) + " is outside [" +
                             shortest(p.low) + ", " + shortest(p.high) + "]");
    endOfLine();
    symbols_[p.name] = {Symbol::Param, static_cast<int>(vocabulary_.uniforms.size() + vocabulary_.reductions.size() +
                                                         program_->params_.size())};
    program_->params_.push_back(p);
}

void Compiler::parseState() {
    const size_t pos = peek().pos;
    next_++;  // state
    const Token name = peek();
    declare(name, "state");
    if (program_->states_.size() >= static_cast<size_t>(maxStates))
        fail(pos, "more than " + std::to_string(maxStates) + " states");
    next_++;
    endOfLine();
    symbols_[name.text] = {Symbol::State, static_cast<int>(program_->states_.size())};
    program_->states_.push_back(name.text);
    stateDeclared_.push_back(name.pos);
    stateAssigned_.push_back(false);
}

void Compiler::parseStatement() {
    const Token name = peek();
    if (name.kind != Tok::Name || tokens_[next_ + 1].kind != Tok::Op || tokens_[next_ + 1].text != "=")
        fail(name.pos, "expected a statement NAME = EXPR, found " + describe(name));
    if (program_->statements_.size() >= static_cast<size_t>(maxStatements))
        fail(name.pos, "more than " + std::to_string(maxStatements) + " statements");
    Program::Statement statement;
    statement.target = name.text;
    const auto found = symbols_.find(name.text);
    if (found == symbols_.end()) {
        if (findFunction(name.text) != nullptr) fail(name.pos, "cannot assign '" + name.text + "': a function");
        for (const auto& r : vocabulary_.reductions)
            if (r.function == name.text) fail(name.pos, "cannot assign '" + name.text + "': a function");
    } else {
        switch (found->second.kind) {
            case Symbol::Element:
                if (name.text != vocabulary_.output) fail(name.pos, "cannot assign '" + name.text + "': an input");
                break;
            case Symbol::Uniform: fail(name.pos, "cannot assign '" + name.text + "': an input");
            case Symbol::Param: fail(name.pos, "cannot assign '" + name.text + "': a param");
            case Symbol::Constant: fail(name.pos, "cannot assign '" + name.text + "': a constant");
            case Symbol::State: statement.state = found->second.index; break;
            case Symbol::Local: break;
        }
        if (found->second.kind == Symbol::Local) {
            const Program::Statement& previous = program_->statements_[static_cast<size_t>(found->second.index)];
            statement.state = previous.state;
            statement.output = previous.output;
        }
    }
    if (name.text == vocabulary_.output) statement.output = true;
    next_ += 2;
    statement.node = parseExpression();
    endOfLine();
    if (statement.state >= 0) stateAssigned_[static_cast<size_t>(statement.state)] = true;
    if (statement.output) outputAssigned_ = true;
    symbols_[name.text] = {Symbol::Local, static_cast<int>(program_->statements_.size())};
    program_->statements_.push_back(statement);
}

void Compiler::parseProgram() {
    // The first line assigning each name, for "used before it is assigned".
    bool lineStart = true;
    for (size_t i = 0; i + 1 < tokens_.size(); i++) {
        if (lineStart && tokens_[i].kind == Tok::Name && tokens_[i + 1].kind == Tok::Op && tokens_[i + 1].text == "=")
            assignedAt_.emplace(tokens_[i].text, tokens_[i].pos);
        lineStart = tokens_[i].kind == Tok::Newline;
    }
    bool statements = false;
    while (peek().kind != Tok::End) {
        if (peek().kind == Tok::Newline) {
            next_++;
            continue;
        }
        if (isName("param") || isName("state")) {
            if (statements) fail(peek().pos, "declarations come before the statements");
            if (isName("param"))
                parseParam();
            else
                parseState();
            continue;
        }
        statements = true;
        parseStatement();
    }
    for (size_t k = 0; k < stateAssigned_.size(); k++)
        if (!stateAssigned_[k]) fail(stateDeclared_[k], "state '" + program_->states_[k] + "' is never assigned");
    if (!outputAssigned_) fail(text_.size(), "the program never assigns '" + vocabulary_.output + "'");
}

// --- Lowering ----------------------------------------------------------------------

Compiled Compiler::run() {
    Compiled compiled;
    const size_t limit = formula_ ? maxFormulaBytes : maxProgramBytes;
    try {
        if (text_.size() > limit)
            fail(0, std::string(formula_ ? "the formula" : "the program") + " is longer than " +
                        std::to_string(limit) + " bytes");
        for (size_t i = 0; i < vocabulary_.elementInputs.size(); i++)
            symbols_[vocabulary_.elementInputs[i]] = {Symbol::Element, static_cast<int>(i)};
        for (size_t i = 0; i < vocabulary_.uniforms.size(); i++)
            symbols_[vocabulary_.uniforms[i]] = {Symbol::Uniform, static_cast<int>(i)};
        symbols_["pi"] = {Symbol::Constant, 0};
        symbols_["e"] = {Symbol::Constant, 1};
        lex();
        if (formula_) {
            if (peek().kind == Tok::End) fail(peek().pos, "expected a formula, found the end of the formula");
            program_->root_ = parseExpression();
            if (peek().kind != Tok::End)
                fail(peek().pos, "expected an operator or the end of the formula, found " + describe(peek()));
        } else {
            parseProgram();
        }
    } catch (const Failure& failure) {
        size_t line = 1, lineStart = 0;
        const size_t pos = std::min(failure.pos, text_.size());
        for (size_t i = 0; i < pos; i++)
            if (text_[i] == '\n') {
                line++;
                lineStart = i + 1;
            }
        int column = 1;
        for (size_t i = lineStart; i < pos; i++)
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) column++;
        compiled.error = {failure.message, static_cast<int>(line), column};
        return compiled;
    }
    Program& p = *program_;
    p.uniformNames_ = vocabulary_.uniforms;
    for (const auto& r : vocabulary_.reductions) p.uniformNames_.push_back(r.function + "(" + r.argument + ")");
    for (const Param& param : p.params_) p.uniformNames_.push_back(param.name);
    p.uniformRead_.assign(p.uniformNames_.size(), false);
    lower();
    compiled.program = std::move(program_);
    return compiled;
}

// Lowers the parsed text to the flat program: values in SSA form first
// (scalar slots, virtual vector registers; an operation already emitted on
// the same operands is its earlier value), then dead code removed, steps
// fused, states written in place and the vector registers allocated.
void Compiler::lower() {
    Program& p = *program_;
    using Operand = Program::Operand;
    std::vector<double> slots;      // initial slot values (constants; 0 for results)
    std::vector<bool> slotConstant;
    int virtualRegisters = 0;
    std::vector<Program::Instruction> scalarCode, vectorCode;
    std::vector<Operand> statementValue(p.statements_.size());

    std::map<std::uint64_t, int> constantSlot;  // by the constant's bits
    auto constant = [&](double v) {
        std::uint64_t key;
        std::memcpy(&key, &v, sizeof v);
        const auto found = constantSlot.find(key);
        if (found != constantSlot.end()) return Operand{kSlot, found->second};
        slots.push_back(v);
        slotConstant.push_back(true);
        constantSlot.emplace(key, static_cast<int>(slots.size() - 1));
        return Operand{kSlot, static_cast<int>(slots.size() - 1)};
    };
    auto isConstant = [&](const Operand& o) { return o.kind == kSlot && slotConstant[static_cast<size_t>(o.index)]; };
    std::map<std::array<int, 8>, Operand> computed;  // by operation and operands
    auto emit = [&](Op op, int n, Operand a, Operand b, Operand c) {
        const int arity = arityOf(op);
        const Operand operands[3] = {a, b, c};
        bool allConstant = true, anyVector = false;
        for (int k = 0; k < arity; k++) {
            allConstant = allConstant && isConstant(operands[k]);
            anyVector = anyVector || isVector(operands[k].kind);
        }
        if (allConstant && op != Op::Copy) {
            double v[3] = {0, 0, 0};
            for (int k = 0; k < arity; k++) v[k] = slots[static_cast<size_t>(operands[k].index)];
            return constant(apply(op, n, v[0], v[1], v[2]));
        }
        // if(c, a, b) with a constant condition is the operand it picks.
        if (op == Op::If && isConstant(a)) return slots[static_cast<size_t>(a.index)] != 0.0 ? b : c;
        // The same operation on the same operands is the same value, bit for
        // bit: computed once.
        std::array<int, 8> key = {static_cast<int>(op), n, -1, -1, -1, -1, -1, -1};
        for (int k = 0; k < arity; k++) {
            key[static_cast<size_t>(2 + 2 * k)] = operands[k].kind;
            key[static_cast<size_t>(3 + 2 * k)] = operands[k].index;
        }
        if (op != Op::Copy) {
            const auto same = computed.find(key);
            if (same != computed.end()) return same->second;
        }
        Program::Instruction instruction;
        instruction.op = op;
        instruction.n = n;
        instruction.a = a;
        instruction.b = b;
        instruction.c = c;
        if (op != Op::Copy)
            computed.emplace(key, anyVector ? Operand{kReg, virtualRegisters}
                                            : Operand{kSlot, static_cast<int>(slots.size())});
        if (anyVector) {
            instruction.d = {kReg, virtualRegisters++};
            vectorCode.push_back(instruction);
        } else {
            slots.push_back(0);
            slotConstant.push_back(false);
            instruction.d = {kSlot, static_cast<int>(slots.size() - 1)};
            scalarCode.push_back(instruction);
        }
        return instruction.d;
    };
    // Recursion depth: the parser bounds nesting; a long chain of + or * is
    // a left-leaning tree as deep as the text is long (a few thousand).
    struct Walk {
        Program& p;
        std::vector<Operand>& statementValue;
        decltype(constant)& constantOf;
        decltype(emit)& emitOp;
        Operand operator()(int index) {
            const Program::Node& node = p.nodes_[static_cast<size_t>(index)];
            switch (node.kind) {
                case NodeKind::Number:
                case NodeKind::Constant: return constantOf(node.value);
                case NodeKind::Element:
                    p.elementRead_[static_cast<size_t>(node.index)] = true;
                    return Operand{kElement, node.index};
                case NodeKind::Uniform:
                    p.uniformRead_[static_cast<size_t>(node.index)] = true;
                    return Operand{kUniform, node.index};
                case NodeKind::State: return Operand{kState, node.index};
                case NodeKind::Local: return statementValue[static_cast<size_t>(node.index)];
                case NodeKind::Neg: return emitOp(Op::Neg, 0, (*this)(node.a), Operand{}, Operand{});
                case NodeKind::Binary: {
                    if (node.op == Op::Pow) {
                        const Program::Node* e = &p.nodes_[static_cast<size_t>(node.b)];
                        int sign = 1;
                        if (e->kind == NodeKind::Neg) {
                            sign = -1;
                            e = &p.nodes_[static_cast<size_t>(e->a)];
                        }
                        if (e->kind == NodeKind::Number && e->integerText && e->value <= maxIntegerPower)
                            return emitOp(Op::PowI, sign * static_cast<int>(e->value), (*this)(node.a), Operand{},
                                          Operand{});
                    }
                    const Operand a = (*this)(node.a);
                    const Operand b = (*this)(node.b);
                    return emitOp(node.op, 0, a, b, Operand{});
                }
                case NodeKind::Call: {
                    const Operand a = (*this)(node.a);
                    const Operand b = node.b >= 0 ? (*this)(node.b) : Operand{};
                    const Operand c = node.c >= 0 ? (*this)(node.c) : Operand{};
                    return emitOp(node.op, 0, a, b, c);
                }
            }
            return Operand{};
        }
    };
    Walk walk{p, statementValue, constant, emit};

    Operand result;
    std::vector<Operand> stateValues(p.states_.size());
    if (p.formula_) {
        result = walk(p.root_);
    } else {
        for (size_t s = 0; s < p.statements_.size(); s++) {
            statementValue[s] = walk(p.statements_[s].node);
            if (p.statements_[s].output) result = statementValue[s];
            if (p.statements_[s].state >= 0) stateValues[static_cast<size_t>(p.statements_[s].state)] = statementValue[s];
        }
    }
    // An output that is an input array itself is copied into a register, so
    // that the outputs are written from registers alone (an output may be
    // the memory of an input).
    auto materialise = [&](Operand& o) {
        if (o.kind == kElement || o.kind == kState) o = emit(Op::Copy, 0, o, Operand{}, Operand{});
    };
    materialise(result);
    for (Operand& o : stateValues) materialise(o);

    // Dead code: keep what the outputs need.
    std::vector<bool> liveRegister(static_cast<size_t>(virtualRegisters), false);
    std::vector<bool> liveSlot(slots.size(), false);
    auto markLive = [&](const Operand& o) {
        if (o.kind == kReg) liveRegister[static_cast<size_t>(o.index)] = true;
        if (o.kind == kSlot) liveSlot[static_cast<size_t>(o.index)] = true;
    };
    markLive(result);
    for (const Operand& o : stateValues) markLive(o);
    auto prune = [&](std::vector<Program::Instruction>& code) {
        std::vector<Program::Instruction> kept;
        for (size_t i = code.size(); i-- > 0;) {
            const Program::Instruction& in = code[i];
            const bool live = in.d.kind == kReg ? liveRegister[static_cast<size_t>(in.d.index)]
                                                : liveSlot[static_cast<size_t>(in.d.index)];
            if (!live) continue;
            const int arity = arityOf(in.op);
            markLive(in.a);
            if (arity > 1) markLive(in.b);
            if (arity > 2) markLive(in.c);
            kept.push_back(in);
        }
        code.assign(kept.rbegin(), kept.rend());
    };
    prune(vectorCode);
    prune(scalarCode);

    // An arithmetic step on the value of the instruction just before it,
    // its only reader, is fused into that instruction's loop: the same
    // operations in the same order, one pass over the chunk fewer.
    {
        std::vector<int> readers(static_cast<size_t>(virtualRegisters), 0);
        for (const Program::Instruction& in : vectorCode) {
            const Operand operands[3] = {in.a, in.b, in.c};
            for (int k = 0; k < arityOf(in.op); k++)
                if (operands[k].kind == kReg) readers[static_cast<size_t>(operands[k].index)]++;
        }
        auto output = [&](const Operand& o) { if (o.kind == kReg) readers[static_cast<size_t>(o.index)] += 2; };
        output(result);
        for (const Operand& o : stateValues) output(o);
        std::vector<Program::Instruction> fused;
        for (size_t i = 0; i < vectorCode.size(); i++) {
            Program::Instruction in = vectorCode[i];
            if (i + 1 < vectorCode.size() && in.d.kind == kReg && readers[static_cast<size_t>(in.d.index)] == 1) {
                const Program::Instruction& next = vectorCode[i + 1];
                const bool arithmetic =
                    next.op == Op::Add || next.op == Op::Sub || next.op == Op::Mul || next.op == Op::Div;
                const bool readsA = next.a.kind == kReg && next.a.index == in.d.index;
                const bool readsB = next.b.kind == kReg && next.b.index == in.d.index;
                const Operand other = readsA ? next.b : next.a;
                if (arithmetic && readsA != readsB) {
                    in.post = next.op;
                    in.scalarFirst = readsB;
                    in.p = other;
                    in.d = next.d;
                    i++;
                }
            }
            fused.push_back(in);
        }
        vectorCode = std::move(fused);
    }

    // A state's last value is written to the state's own array by the
    // instruction that computes it, and read from there, when no later
    // instruction reads the state's stored value: no copy at the end.
    for (size_t k = 0; k < stateValues.size(); k++) {
        if (stateValues[k].kind != kReg) continue;
        const Operand value = stateValues[k];
        const Operand own{kState, static_cast<int>(k)};
        auto same = [](const Operand& x, const Operand& y) { return x.kind == y.kind && x.index == y.index; };
        size_t at = vectorCode.size();
        for (size_t i = 0; i < vectorCode.size(); i++)
            if (same(vectorCode[i].d, value)) at = i;
        if (at == vectorCode.size()) continue;
        bool storedReadLater = false;
        for (size_t i = at + 1; i < vectorCode.size(); i++) {
            const Program::Instruction& in = vectorCode[i];
            const Operand operands[3] = {in.a, in.b, in.c};
            for (int j = 0; j < arityOf(in.op); j++) storedReadLater = storedReadLater || same(operands[j], own);
            storedReadLater = storedReadLater || (in.post != Op::Copy && same(in.p, own));
        }
        if (storedReadLater) continue;
        vectorCode[at].d = own;
        for (size_t i = at + 1; i < vectorCode.size(); i++) {
            Program::Instruction& in = vectorCode[i];
            Operand* operands[3] = {&in.a, &in.b, &in.c};
            for (int j = 0; j < arityOf(in.op); j++)
                if (same(*operands[j], value)) *operands[j] = own;
            if (in.post != Op::Copy && same(in.p, value)) in.p = own;
        }
        if (same(result, value)) result = own;
        for (Operand& o : stateValues)
            if (same(o, value)) o = own;
    }

    // The last instruction writes the result directly when nothing else
    // needs its value.
    if (!vectorCode.empty() && result.kind == kReg && vectorCode.back().d.kind == kReg &&
        vectorCode.back().d.index == result.index) {
        bool shared = false;
        for (const Operand& o : stateValues) shared = shared || (o.kind == kReg && o.index == result.index);
        if (!shared) {
            vectorCode.back().d = {kResult, 0};
            result = {kResult, 0};
        }
    }

    // Registers: a virtual register's physical one is free after its last
    // reader; an instruction's destination is never one of its operands.
    std::vector<int> lastUse(static_cast<size_t>(virtualRegisters), -1);
    const int forever = static_cast<int>(vectorCode.size());
    for (size_t i = 0; i < vectorCode.size(); i++) {
        const Program::Instruction& in = vectorCode[i];
        const Operand operands[3] = {in.a, in.b, in.c};
        for (int k = 0; k < arityOf(in.op); k++)
            if (operands[k].kind == kReg) lastUse[static_cast<size_t>(operands[k].index)] = static_cast<int>(i);
        if (in.post != Op::Copy && in.p.kind == kReg) lastUse[static_cast<size_t>(in.p.index)] = static_cast<int>(i);
    }
    if (result.kind == kReg) lastUse[static_cast<size_t>(result.index)] = forever;
    for (const Operand& o : stateValues)
        if (o.kind == kReg) lastUse[static_cast<size_t>(o.index)] = forever;
    std::vector<int> physical(static_cast<size_t>(virtualRegisters), -1);
    std::vector<int> freeList;
    int registers = 0;
    for (size_t i = 0; i < vectorCode.size(); i++) {
        Program::Instruction& in = vectorCode[i];
        Operand* operands[4] = {&in.a, &in.b, &in.c, &in.p};
        const int arity = arityOf(in.op);
        int virtualOperand[4] = {-1, -1, -1, -1};
        for (int k = 0; k < 4; k++)
            if ((k < arity || (k == 3 && in.post != Op::Copy)) && operands[k]->kind == kReg) {
                virtualOperand[k] = operands[k]->index;
                operands[k]->index = physical[static_cast<size_t>(operands[k]->index)];
            }
        if (in.d.kind == kReg) {
            int target;
            if (!freeList.empty()) {
                target = freeList.back();
                freeList.pop_back();
            } else {
                target = registers++;
            }
            physical[static_cast<size_t>(in.d.index)] = target;
            in.d.index = target;
        }
        // The operands read here for the last time are free once the
        // destination is taken.
        for (int k = 0; k < 4; k++) {
            const int v = virtualOperand[k];
            if (v >= 0 && lastUse[static_cast<size_t>(v)] == static_cast<int>(i)) {
                freeList.push_back(physical[static_cast<size_t>(v)]);
                lastUse[static_cast<size_t>(v)] = -2;
            }
        }
    }
    if (result.kind == kReg) result.index = physical[static_cast<size_t>(result.index)];
    for (Operand& o : stateValues)
        if (o.kind == kReg) o.index = physical[static_cast<size_t>(o.index)];

    // The chunk evaluator's steps.
    p.vectorRegisters_ = static_cast<size_t>(registers);
    p.tableUniforms_ = p.vectorRegisters_ + slots.size();
    p.tableElements_ = p.tableUniforms_ + p.uniformNames_.size();
    p.tableStates_ = p.tableElements_ + p.elementCount_;
    p.tableResult_ = p.tableStates_ + p.states_.size();
    p.tableSize_ = p.tableResult_ + 2;
    for (const Program::Instruction& in : vectorCode) {
        const int arity = arityOf(in.op);
        const int shape = (isVector(in.a.kind) ? 1 : 0) | (arity > 1 && isVector(in.b.kind) ? 2 : 0) |
                          (arity > 2 && isVector(in.c.kind) ? 4 : 0) |
                          (in.post != Op::Copy && isVector(in.p.kind) ? 8 : 0);
        Program::Step step;
        step.loop = stepLoopFor(in.op, in.n, shape, in.post, in.scalarFirst);
        step.a = p.tableIndex(in.a);
        step.b = arity > 1 ? p.tableIndex(in.b) : p.tableIndex(Operand{-1, 0});
        step.c = arity > 2 ? p.tableIndex(in.c) : p.tableIndex(Operand{-1, 0});
        step.p = in.post != Op::Copy ? p.tableIndex(in.p) : p.tableIndex(Operand{-1, 0});
        step.d = p.tableIndex(in.d);
        p.steps_.push_back(step);
    }

    p.constants_ = slots;
    p.scalarSlots_ = slots.size();
    p.scalarCode_ = std::move(scalarCode);
    p.vectorCode_ = std::move(vectorCode);
    p.vectorRegisters_ = static_cast<size_t>(registers);
    p.resultValue_ = result;
    p.stateValues_ = stateValues;
}

Compiled compileFormula(const std::string& text, const Vocabulary& vocabulary, std::size_t maxChunk) {
    return Compiler(text, vocabulary, true, maxChunk).run();
}

Compiled compileProgram(const std::string& text, const Vocabulary& vocabulary, std::size_t maxChunk) {
    return Compiler(text, vocabulary, false, maxChunk).run();
}

// --- Evaluators ------------------------------------------------------------------

namespace {
const double zeroValue = 0.0;
}  // namespace

Workspace::Workspace(const Program& program)
    : scalars_(program.constants_),
      registers_(std::max<std::size_t>(program.vectorRegisters_, 1) * program.maxChunk_),
      table_(program.tableSize_, nullptr) {
    for (std::size_t r = 0; r < program.vectorRegisters_; r++) table_[r] = registers_.data() + r * program.maxChunk_;
    for (std::size_t k = 0; k < scalars_.size(); k++) table_[program.vectorRegisters_ + k] = scalars_.data() + k;
    table_[program.tableSize_ - 1] = const_cast<double*>(&zeroValue);  // read, never written
}

static_assert(sizeof(double*) == sizeof(double), "a table entry is a word of a double's size");

std::size_t Program::workspaceDoubles() const {
    return constants_.size() + std::max<std::size_t>(vectorRegisters_, 1) * maxChunk_ + tableSize_;
}

double Program::evaluate(const double* element, const double* uniforms, double* state, Workspace& ws) const {
    double* const slots = ws.scalars_.data();
    double* const regs = ws.registers_.data();
    double result = 0;
    auto value = [&](const Operand& o) -> double {
        switch (o.kind) {
            case kSlot: return slots[o.index];
            case kUniform: return uniforms[o.index];
            case kElement: return element[o.index];
            case kState: return state[o.index];
            case kReg: return regs[o.index];
            default: return result;
        }
    };
    auto run = [&](const std::vector<Instruction>& code) {
        for (const Instruction& in : code) {
            const int arity = arityOf(in.op);
            const double a = value(in.a);
            const double b = arity > 1 ? value(in.b) : 0.0;
            const double c = arity > 2 ? value(in.c) : 0.0;
            double v = apply(in.op, in.n, a, b, c);
            if (in.post != Op::Copy)
                v = in.scalarFirst ? apply(in.post, 0, value(in.p), v, 0.0) : apply(in.post, 0, v, value(in.p), 0.0);
            if (in.d.kind == kSlot)
                slots[in.d.index] = v;
            else if (in.d.kind == kReg)
                regs[in.d.index] = v;
            else if (in.d.kind == kState)
                state[in.d.index] = v;
            else
                result = v;
        }
    };
    run(scalarCode_);
    run(vectorCode_);
    const double out = value(resultValue_);
    double finals[maxStates];
    for (size_t k = 0; k < stateValues_.size(); k++) finals[k] = value(stateValues_[k]);
    for (size_t k = 0; k < stateValues_.size(); k++) state[k] = finals[k];
    return out;
}

namespace {

// The operations as types, so that each loop is compiled with its
// operation inlined.
#define LANGUAGE_OPERATION(OP, CALL)                                      \
    struct Do##OP {                                                       \
        static double f([[maybe_unused]] double a, [[maybe_unused]] double b, \
                        [[maybe_unused]] double c) {                      \
            return CALL;                                                  \
        }                                                                 \
    };
LANGUAGE_OPERATION(Neg, scalar::neg(a))
LANGUAGE_OPERATION(Sin, scalar::sin(a))
LANGUAGE_OPERATION(Cos, scalar::cos(a))
LANGUAGE_OPERATION(Tan, scalar::tan(a))
LANGUAGE_OPERATION(Exp, scalar::exp(a))
LANGUAGE_OPERATION(Log, scalar::log(a))
LANGUAGE_OPERATION(Sqrt, scalar::sqrt(a))
LANGUAGE_OPERATION(Abs, scalar::abs(a))
LANGUAGE_OPERATION(Tanh, scalar::tanh(a))
LANGUAGE_OPERATION(Floor, scalar::floor(a))
LANGUAGE_OPERATION(Ceil, scalar::ceil(a))
LANGUAGE_OPERATION(Sign, scalar::sign(a))
LANGUAGE_OPERATION(Copy, scalar::copy(a))
LANGUAGE_OPERATION(Add, scalar::add(a, b))
LANGUAGE_OPERATION(Sub, scalar::sub(a, b))
LANGUAGE_OPERATION(Mul, scalar::mul(a, b))
LANGUAGE_OPERATION(Div, scalar::div(a, b))
LANGUAGE_OPERATION(Pow, scalar::pow(a, b))
LANGUAGE_OPERATION(Min, scalar::min(a, b))
LANGUAGE_OPERATION(Max, scalar::max(a, b))
LANGUAGE_OPERATION(Lt, scalar::lt(a, b))
LANGUAGE_OPERATION(Le, scalar::le(a, b))
LANGUAGE_OPERATION(Gt, scalar::gt(a, b))
LANGUAGE_OPERATION(Ge, scalar::ge(a, b))
LANGUAGE_OPERATION(Eq, scalar::eq(a, b))
LANGUAGE_OPERATION(Ne, scalar::ne(a, b))
LANGUAGE_OPERATION(If, scalar::choose(a, b, c))
LANGUAGE_OPERATION(Clip, scalar::clip(a, b, c))
LANGUAGE_OPERATION(Interp, scalar::interp(a, b, c))
#undef LANGUAGE_OPERATION

template <int N>
struct DoPowI {
    static double f(double a, double, double) { return scalar::powi(a, N); }
};

// The fused steps: post(value, s), or post(s, value) when First (s the
// step's operand).
struct StepNone {
    static double f(double v, double) { return v; }
};
#define LANGUAGE_STEP(NAME, FN)                                            \
    template <bool First>                                                  \
    struct Step##NAME {                                                    \
        static double f(double v, double s) { return First ? scalar::FN(s, v) : scalar::FN(v, s); } \
    };
LANGUAGE_STEP(Add, add)
LANGUAGE_STEP(Sub, sub)
LANGUAGE_STEP(Mul, mul)
LANGUAGE_STEP(Div, div)
#undef LANGUAGE_STEP

// d[i] = Post(F(a, b, c), p). The scalar operands are read once, before
// anything is written. The chunk goes in tiles of eight, each computed
// whole before it is stored, so that the compiler vectorises a tile even
// when d is one of the operands' very arrays (w updated in place; the
// same index read, then written).
template <class F, int Shape, class Post>
void stepLoop(std::size_t n, const double* a, const double* b, const double* c, double* d, const double* p) {
    constexpr bool va = (Shape & 1) != 0, vb = (Shape & 2) != 0, vc = (Shape & 4) != 0, vp = (Shape & 8) != 0;
    const double sa = va ? 0.0 : *a, sb = vb ? 0.0 : *b, sc = vc ? 0.0 : *c, sp = vp ? 0.0 : *p;
    auto at = [&](std::size_t i) {
        return Post::f(F::f(va ? a[i] : sa, vb ? b[i] : sb, vc ? c[i] : sc), vp ? p[i] : sp);
    };
    constexpr std::size_t tile = 8;
    std::size_t i = 0;
    for (; i + tile <= n; i += tile) {
        double t[tile];
        for (std::size_t k = 0; k < tile; k++) t[k] = at(i + k);
        for (std::size_t k = 0; k < tile; k++) d[i + k] = t[k];
    }
    for (; i < n; i++) d[i] = at(i);
}

template <class F, int Shape>
StepLoop withStep(Op post, bool scalarFirst, bool vectorStep) {
    if (post != Op::Copy && vectorStep) return withStep<F, Shape | 8>(post, scalarFirst, false);
    switch (post) {
        case Op::Add: return scalarFirst ? &stepLoop<F, Shape, StepAdd<true>> : &stepLoop<F, Shape, StepAdd<false>>;
        case Op::Sub: return scalarFirst ? &stepLoop<F, Shape, StepSub<true>> : &stepLoop<F, Shape, StepSub<false>>;
        case Op::Mul: return scalarFirst ? &stepLoop<F, Shape, StepMul<true>> : &stepLoop<F, Shape, StepMul<false>>;
        case Op::Div: return scalarFirst ? &stepLoop<F, Shape, StepDiv<true>> : &stepLoop<F, Shape, StepDiv<false>>;
        default: return &stepLoop<F, Shape, StepNone>;
    }
}

// Shapes an operation of this arity can have (at least one array operand).
template <class F, int Arity>
StepLoop withShape(int shape, Op post, bool scalarFirst) {
    const bool vectorStep = (shape & 8) != 0;
    shape &= 7;
    if constexpr (Arity == 1) {
        return withStep<F, 1>(post, scalarFirst, vectorStep);
    } else if constexpr (Arity == 2) {
        switch (shape) {
            case 1: return withStep<F, 1>(post, scalarFirst, vectorStep);
            case 2: return withStep<F, 2>(post, scalarFirst, vectorStep);
            default: return withStep<F, 3>(post, scalarFirst, vectorStep);
        }
    } else {
        switch (shape) {
            case 1: return withStep<F, 1>(post, scalarFirst, vectorStep);
            case 2: return withStep<F, 2>(post, scalarFirst, vectorStep);
            case 3: return withStep<F, 3>(post, scalarFirst, vectorStep);
            case 4: return withStep<F, 4>(post, scalarFirst, vectorStep);
            case 5: return withStep<F, 5>(post, scalarFirst, vectorStep);
            case 6: return withStep<F, 6>(post, scalarFirst, vectorStep);
            default: return withStep<F, 7>(post, scalarFirst, vectorStep);
        }
    }
}

template <int... K>
StepLoop powiStep(int n, int shape, Op post, bool scalarFirst, std::integer_sequence<int, K...>) {
    StepLoop loop = nullptr;
    ((loop = K - maxIntegerPower == n ? withShape<DoPowI<K - maxIntegerPower>, 1>(shape, post, scalarFirst) : loop),
     ...);
    return loop;
}

StepLoop stepLoopFor(Op op, int n, int shape, Op post, bool scalarFirst) {
    switch (op) {
#define LANGUAGE_CASE(OP, ARITY) \
    case Op::OP: return withShape<Do##OP, ARITY>(shape, post, scalarFirst);
        LANGUAGE_CASE(Neg, 1)
        LANGUAGE_CASE(Sin, 1)
        LANGUAGE_CASE(Cos, 1)
        LANGUAGE_CASE(Tan, 1)
        LANGUAGE_CASE(Exp, 1)
        LANGUAGE_CASE(Log, 1)
        LANGUAGE_CASE(Sqrt, 1)
        LANGUAGE_CASE(Abs, 1)
        LANGUAGE_CASE(Tanh, 1)
        LANGUAGE_CASE(Floor, 1)
        LANGUAGE_CASE(Ceil, 1)
        LANGUAGE_CASE(Sign, 1)
        LANGUAGE_CASE(Copy, 1)
        LANGUAGE_CASE(Add, 2)
        LANGUAGE_CASE(Sub, 2)
        LANGUAGE_CASE(Mul, 2)
        LANGUAGE_CASE(Div, 2)
        LANGUAGE_CASE(Pow, 2)
        LANGUAGE_CASE(Min, 2)
        LANGUAGE_CASE(Max, 2)
        LANGUAGE_CASE(Lt, 2)
        LANGUAGE_CASE(Le, 2)
        LANGUAGE_CASE(Gt, 2)
        LANGUAGE_CASE(Ge, 2)
        LANGUAGE_CASE(Eq, 2)
        LANGUAGE_CASE(Ne, 2)
        LANGUAGE_CASE(If, 3)
        LANGUAGE_CASE(Clip, 3)
        LANGUAGE_CASE(Interp, 3)
#undef LANGUAGE_CASE
        case Op::PowI:
            return powiStep(n, shape, post, scalarFirst, std::make_integer_sequence<int, 2 * maxIntegerPower + 1>{});
    }
    return nullptr;
}

}  // namespace

void Program::evaluateChunk(std::size_t n, const double* const* elements, const double* uniforms,
                            double* const* states, double* result, Workspace& ws) const {
    double* const slots = ws.scalars_.data();
    for (const Instruction& in : scalarCode_) {
        auto value = [&](const Operand& o) { return o.kind == kSlot ? slots[o.index] : uniforms[o.index]; };
        const int arity = arityOf(in.op);
        slots[in.d.index] = apply(in.op, in.n, value(in.a), arity > 1 ? value(in.b) : 0.0, arity > 2 ? value(in.c) : 0.0);
    }
    // The table's entries of this call (inputs are read, never written).
    double** const table = ws.table_.data();
    for (std::size_t u = 0; u < uniformNames_.size(); u++)
        table[tableUniforms_ + u] = const_cast<double*>(uniforms + u);
    for (std::size_t e = 0; e < elementCount_; e++) table[tableElements_ + e] = const_cast<double*>(elements[e]);
    for (std::size_t k = 0; k < states_.size(); k++) table[tableStates_ + k] = states[k];
    table[tableResult_] = result;
    for (const Step& step : steps_)
        step.loop(n, table[step.a], table[step.b], table[step.c], table[step.d], table[step.p]);
    auto write = [&](const Operand& o, double* out) {
        const double* from = table[tableIndex(o)];
        if (from == out) return;
        if (isVector(o.kind))
            std::memcpy(out, from, n * sizeof(double));
        else
            for (std::size_t i = 0; i < n; i++) out[i] = *from;
    };
    for (size_t k = 0; k < stateValues_.size(); k++) write(stateValues_[k], states[k]);
    write(resultValue_, result);
}

// --- Errors ----------------------------------------------------------------------

std::string formatError(const std::string& where, const std::string& text, const Error& error, bool caret) {
    std::string out = where + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " +
                      error.message + "\n";
    if (!caret) return out;
    size_t start = 0;
    for (int line = 1; line < error.line && start <= text.size(); line++) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            start = text.size() + 1;
            break;
        }
        start = nl + 1;
    }
    std::string lineText;
    if (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lineText = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
    }
    std::string marks;
    int column = 1;
    for (size_t i = 0; i < lineText.size() && column < error.column; i++) {
        const unsigned char u = static_cast<unsigned char>(lineText[i]);
        if ((u & 0xC0) == 0x80) continue;
        marks += u == '\t' ? '\t' : ' ';
        column++;
    }
    while (column < error.column) {
        marks += ' ';
        column++;
    }
    return out + lineText + "\n" + marks + "^\n";
}

// --- Canonical text ------------------------------------------------------------------

std::string Program::canonical(bool full) const {
    // Precedence levels: comparison 1, sum 2, term 3, unary minus 4, power 5,
    // primary 6.
    auto level = [&](const Node& node) {
        switch (node.kind) {
            case NodeKind::Neg: return 4;
            case NodeKind::Binary:
                switch (node.op) {
                    case Op::Add:
                    case Op::Sub: return 2;
                    case Op::Mul:
                    case Op::Div: return 3;
                    case Op::Pow: return 5;
                    default: return 1;
                }
            default: return 6;
        }
    };
    struct Printer {
        const Program& p;
        bool full;
        decltype(level)& levelOf;
        std::string out;
        void number(double v, bool integerText) {
            std::string s = shortest(v);
            if (!integerText && s.find_first_not_of("0123456789") == std::string::npos) s += ".0";
            out += s;
        }
        void print(int index, int needed) {
            const Node& node = p.nodes_[static_cast<size_t>(index)];
            const int own = levelOf(node);
            const bool parens = own < 6 && (full || own < needed);
            if (parens) out += '(';
            switch (node.kind) {
                case NodeKind::Number: number(node.value, node.integerText); break;
                case NodeKind::Neg:
                    out += '-';
                    print(node.a, 4);
                    break;
                case NodeKind::Binary: {
                    static const char* const names[] = {"+", "-", "*", "/", "^", "", "", "<", "<=", ">", ">=", "==", "!="};
                    const char* symbol = names[static_cast<int>(node.op) - static_cast<int>(Op::Add)];
                    int left = own, right = own + 1;
                    if (node.op == Op::Pow) {
                        left = 6;
                        right = 4;
                    } else if (own == 1) {
                        left = right = 2;
                    } else if (own == 3) {
                        right = 4;
                    }
                    print(node.a, left);
                    out += node.op == Op::Pow ? "^" : std::string(" ") + symbol + " ";
                    print(node.b, right);
                    break;
                }
                case NodeKind::Call: {
                    out += node.name + "(";
                    print(node.a, 1);
                    if (node.b >= 0) {
                        out += ", ";
                        print(node.b, 1);
                    }
                    if (node.c >= 0) {
                        out += ", ";
                        print(node.c, 1);
                    }
                    out += ")";
                    break;
                }
                default: out += node.name; break;
            }
            if (parens) out += ')';
        }
    };
    Printer printer{*this, full, level, ""};
    if (formula_) {
        printer.print(root_, 1);
        return printer.out;
    }
    for (const Param& param : params_) {
        printer.out += "param " + param.name + " = " + shortest(param.defaultValue) + " in [" + shortest(param.low) +
                       ", " + shortest(param.high) + "]" + (param.logScale ? " log" : "") + "\n";
    }
    for (const std::string& state : states_) printer.out += "state " + state + "\n";
    for (const Statement& statement : statements_) {
        printer.out += statement.target + " = ";
        printer.print(statement.node, 1);
        printer.out += "\n";
    }
    return printer.out;
}

}  // namespace language
