# The coefficient tables and remainder bounds of src/logistic_series.h, in exact rational
# arithmetic (sympy). Prints the C++ tables.  python3 tools/logistic_series.py
#
# Z(m, s) = E sigma(m + sqrt(s) xi), xi standard normal, solves dZ/ds = (1/2) d2Z/dm2. With
# r_j = (d^j Z / dm^j) / Z, d r_j / ds = (r_{j+2} - r_j r_2) / 2, so that the s-derivatives of
# log Z (d/ds log Z = r_2 / 2), alpha = r_1 and beta = r_1^2 - r_2 are polynomials in the r_j.
# sigma^(j) = sigma P_j(sigma) with P_0 = 1, P_{j+1} = (1 - sigma)(P_j + sigma P_j'), so r_j is
# an average of P_j(sigma(f)) under a probability measure and |r_j| <= c_j = max_[0,1] |P_j|.
# The n-th s-derivative is then at most its polynomial with absolute coefficients at r_j = c_j,
# for every m and s: by Taylor's theorem the terms below s^K leave at most b_K s^K, with b_K
# that bound over K!. At s = 0, r_j = P_j(sigma(m)) gives the coefficients.
import math
import sympy as sp

ORDERS = 10  # terms s^0 .. s^(ORDERS - 1); bounds up to s^ORDERS
sig = sp.symbols("sigma")
r = sp.symbols("r0:%d" % (2 * ORDERS + 4))
P = [sp.Integer(1)]
for j in range(2 * ORDERS + 3):
    P.append(sp.expand((1 - sig) * (P[-1] + sig * sp.diff(P[-1], sig))))


def ds(expr):
    out = 0
    for j in range(1, 2 * ORDERS + 2):
        if expr.has(r[j]):
            out += sp.diff(expr, r[j]) * (r[j + 2] - r[j] * r[2]) / 2
    return sp.expand(out)


def max_abs(poly):
    # max |poly| on [0, 1]: the largest value on a grid of step h, plus max |poly'| h / 2
    # (with a margin for the floating-point evaluation)
    def horner(cs, x):
        v = 0.0
        for a in cs:
            v = v * x + a
        return v
    cf = [float(x) for x in sp.Poly(poly, sig).all_coeffs()]
    dcf = [float(x) for x in sp.Poly(sp.diff(poly, sig), sig).all_coeffs()] or [0.0]
    grid = 20000
    h = 1.0 / grid
    top = max(abs(horner(cf, k * h)) for k in range(grid + 1))
    slope = max(abs(horner(dcf, k * h)) for k in range(grid + 1))
    return top + 1.01 * slope * h / 2


c = [max_abs(P[j]) for j in range(2 * ORDERS + 3)]


def bound(expr):
    total = 0.0
    for term in sp.Add.make_args(sp.expand(expr)):
        coeff, rest = term.as_coeff_Mul()
        value = abs(float(coeff))
        for factor, power in rest.as_powers_dict().items():
            value *= c[r.index(factor)] ** int(power)
        total += value
    return total


def at_zero(expr):
    return sp.expand(expr.subs({r[j]: P[j] for j in range(1, 2 * ORDERS + 3)}))


q = 1 - sig
# name, the quantity's first s-derivative (log Z) or itself, the first order tabulated, the
# factor taken out of every tabulated coefficient
quantities = [("kLogNorm", r[2] / 2, 1, 1, q), ("kAlpha", r[1], 0, 1, sig * q),
              ("kBeta", r[1] ** 2 - r[2], 0, 0, sig * q)]
for name, expr, order_of_expr, first, factor in quantities:
    rows, bounds = [], []
    for n in range(order_of_expr, ORDERS + 1):
        b = bound(expr) / math.factorial(n)
        bounds.append((n, b))
        if first <= n < ORDERS:
            coefficient = at_zero(expr) / math.factorial(n)
            quotient, rest = sp.div(sp.Poly(coefficient, sig), sp.Poly(factor, sig))
            assert rest.is_zero
            rows.append([sp.Rational(x) for x in reversed(quotient.all_coeffs())])
        expr = ds(expr)
    print("// %s: remainder bounds b_K for K = %d..%d" % (name, order_of_expr, ORDERS))
    print("//   " + ", ".join("%.4g" % b for n, b in bounds))
    print("constexpr double %sCoefficients[] = {" % name)
    for n, row in zip(range(first, ORDERS), rows):
        print("    // s^%d" % n)
        line = "   "
        for x in row:
            item = " %.17g," % float(x)
            if len(line) + len(item) > 100:
                print(line)
                line = "   "
            line += item
        print(line)
    print("};")
    if name == "kBeta":
        # beta's bounds are the largest of the three at every order
        print("// largest variances: " + ", ".join(
            "%.4g" % (1e-10 / b) ** (1.0 / n) for n, b in bounds if n >= 3))
