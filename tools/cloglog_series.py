# The coefficients and remainder bounds of src/cloglog_series.h (sympy). Prints C++.
#   python3 tools/cloglog_series.py
#
# For a likelihood exp(L) and the cavity N(m, s), Z(m, s) = E exp(L(m + sqrt(s) xi)) solves
# dZ/ds = (1/2) d2Z/dm2, and with r_j = (d^j Z/dm^j) / Z, dr_j/ds = (r_{j+2} - r_j r_2) / 2: the
# s-derivatives of log Z, alpha = r_1 and beta = r_1^2 - r_2 are the same polynomials in the r_j
# for every likelihood. At s = 0, r_j = (exp L)^(j) / exp L at m. Each r_j is an average of
# (exp L)^(j) / exp L over the tilted distribution, so a bound c_j on its size bounds the third
# s-derivatives (their polynomials with absolute coefficients at r_j = c_j), and by Taylor's
# theorem the terms below s^3 leave at most s^3 times that over 3!.
#   - One success, exp L = F = 1 - exp(-w), w = e^f: F^(j) / F = r sum_i S(j, i) (-1)^(i+1) w^i
#     with r = 1 / expm1(w) (S the Stirling numbers of the second kind); c_j is its largest size
#     over f, found on a fine grid and raised by 1%.
#   - One failure, exp L = exp(-w): (exp L)^(j) / exp L = sum_i S(j, i) (-w(f))^i. The tilted
#     distribution of x = f - m lies below the cavity's in likelihood ratio (exp(-w e^x)
#     decreases), so E[e^(i x)] is at most the cavity's e^(i^2 s / 2), and
#     c_j = sum_i S(j, i) w^i e^(i^2 s / 2) at the cavity mean, taken at the largest s served.
import math
import sympy as sp
from sympy.functions.combinatorial.numbers import stirling

w = sp.symbols("w")
r = sp.symbols("r0:10")
LARGEST_VARIANCE = 2.0e-4
TOLERANCE = 1e-10


def ds(expr):
    out = 0
    for j in range(1, 8):
        if expr.has(r[j]):
            out += sp.diff(expr, r[j]) * (r[j + 2] - r[j] * r[2]) / 2
    return sp.expand(out)


# name, the quantity (or, for log Z, its first s-derivative) and the order of that expression
quantities = [("log_norm", r[2] / 2, 1), ("alpha", r[1], 0), ("beta", r[1] ** 2 - r[2], 0)]
series, bounds = {}, {}
for name, expr, order in quantities:
    terms = []
    for n in range(order, 4):
        if n < 3:
            terms.append(sp.expand(expr / math.factorial(n)))
        else:
            bounds[name] = sp.expand(expr / math.factorial(n))
        expr = ds(expr)
    series[name] = terms


def with_absolute_coefficients(expr):
    return sp.Add(*[abs(t.as_coeff_Mul()[0]) * t.as_coeff_Mul()[1] for t in sp.Add.make_args(expr)])


# one success: the grid maxima c_j
def success_ratio(j, wv):
    rv = 1.0 / math.expm1(wv)
    return rv * sum(int(stirling(j, i)) * (-1) ** (i + 1) * wv ** i for i in range(1, j + 1))


c = {}
for j in range(1, 9):
    top = 0.0
    for k in range(200001):
        wv = math.exp(-30 + k * 35.0 / 200000)
        if wv > 700:
            break
        top = max(top, abs(success_ratio(j, wv)))
    c[r[j]] = 1.01 * top
success_bound = max(float(with_absolute_coefficients(bounds[n]).subs(c)) for n in bounds)
print("// one success: third-order bound %.4g, largest variance %.4g" %
      (success_bound, (TOLERANCE / success_bound) ** (1 / 3)))

# one failure: coefficients and bounds as polynomials in w
touchard = {r[j]: sum(int(stirling(j, i)) * (-w) ** i for i in range(1, j + 1)) for j in range(1, 9)}
cap = {r[j]: sum(int(stirling(j, i)) * w ** i * sp.exp(sp.Rational(i * i, 2) * sp.nsimplify(LARGEST_VARIANCE))
                 for i in range(1, j + 1)) for j in range(1, 9)}
print("// one failure, coefficients (ascending powers of w)")
for name in series:
    for n, term in enumerate(series[name]):
        poly = sp.Poly(sp.expand(term.subs(touchard)), w)
        print("//", name, n + (1 if name == "log_norm" else 0),
              ", ".join("%.17g" % float(x) for x in reversed(poly.all_coeffs())))
print("// one failure, bounds (ascending powers of w)")
for name in bounds:
    poly = sp.Poly(sp.expand(with_absolute_coefficients(bounds[name]).subs(cap)), w)
    print("//", name, ", ".join("%.17g" % float(x) for x in reversed(poly.all_coeffs())))
