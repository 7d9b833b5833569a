// The language's scalar operations, each one function that the compile-time
// folding, the one-value evaluator and the chunk evaluator's loops all call,
// so that every path computes the same bits. docs/language.md gives each
// operation exactly.
#pragma once

#include <cmath>

namespace language {
namespace scalar {

inline double copy(double a) { return a; }
inline double neg(double a) { return -a; }
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }
// A division by zero is IEEE's (an infinity or NaN), not an error: the
// sanitizer's float-divide-by-zero check is off here alone.
__attribute__((no_sanitize("float-divide-by-zero"))) inline double div(double a, double b) { return a / b; }
inline double pow(double a, double b) { return std::pow(a, b); }
// a^n for an integer literal n, |n| <= 16: ((a*a)*a)... left to right,
// a^0 = 1, a^-n = 1/(a^n).
inline double powi(double a, int n) {
    const int m = n < 0 ? -n : n;
    double p = 1.0;
    if (m > 0) {
        p = a;
        for (int k = 1; k < m; k++) p = p * a;
    }
    return n < 0 ? div(1.0, p) : p;
}
inline double sin(double a) { return std::sin(a); }
inline double cos(double a) { return std::cos(a); }
inline double tan(double a) { return std::tan(a); }
inline double exp(double a) { return std::exp(a); }
inline double log(double a) { return std::log(a); }
inline double sqrt(double a) { return std::sqrt(a); }
inline double abs(double a) { return std::fabs(a); }
inline double tanh(double a) { return std::tanh(a); }
inline double floor(double a) { return std::floor(a); }
inline double ceil(double a) { return std::ceil(a); }
// As std::min and std::max: a NaN in b gives a, a NaN in a gives a.
inline double min(double a, double b) { return (b < a) ? b : a; }
inline double max(double a, double b) { return (a < b) ? b : a; }
inline double lt(double a, double b) { return a < b ? 1.0 : 0.0; }
inline double le(double a, double b) { return a <= b ? 1.0 : 0.0; }
inline double gt(double a, double b) { return a > b ? 1.0 : 0.0; }
inline double ge(double a, double b) { return a >= b ? 1.0 : 0.0; }
inline double eq(double a, double b) { return a == b ? 1.0 : 0.0; }
inline double ne(double a, double b) { return a != b ? 1.0 : 0.0; }
// if(c, a, b): a where c != 0 (a NaN c counts as true), else b; both are
// evaluated.
inline double choose(double c, double a, double b) { return c != 0.0 ? a : b; }
// 1 above zero, -1 below, else v itself (+0, -0 and NaN unchanged).
inline double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : v); }
// min(max(v, lo), hi).
inline double clip(double v, double lo, double hi) { return min(max(v, lo), hi); }
// ((1 - f) * a) + (f * b).
inline double interp(double a, double b, double f) { return (1.0 - f) * a + f * b; }

}  // namespace scalar
}  // namespace language
