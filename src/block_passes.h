// The blocked kernels of the parallel EP schedule for one vector width. block_kernels.h
// includes this file once for each width (so it has no include guard), inside a namespace that
// defines Lanes (the vector type) and kLanes (its number of doubles), with TAVRIN_TARGET naming
// the instruction set the functions are compiled for.
//
// Every output element is a sum whose terms are added in an order fixed by the arguments alone
// (lane by lane over the rows, then the lanes, then the rows left over), never by the tiling:
// the same call gives the same bits whichever part of the output a thread is asked for.

TAVRIN_TARGET inline Lanes load(const double* p) { return *reinterpret_cast<const Lanes*>(p); }
TAVRIN_TARGET inline void store(double* p, const Lanes& v) { *reinterpret_cast<Lanes*>(p) = v; }
TAVRIN_TARGET inline double total(const Lanes& v) {
  double sum = v[0];
  for (int i = 1; i < kLanes; ++i) sum += v[i];
  return sum;
}

TAVRIN_TARGET inline double dot(const double* a, const double* b, arma::uword len) {
  Lanes acc0 = Lanes{}, acc1 = Lanes{};
  arma::uword r = 0;
  for (; r + 2 * kLanes <= len; r += 2 * kLanes) {
    acc0 += load(a + r) * load(b + r);
    acc1 += load(a + r + kLanes) * load(b + r + kLanes);
  }
  double sum = total(acc0 + acc1);
  for (; r < len; ++r) sum += a[r] * b[r];
  return sum;
}

// One MI x MJ tile of factor * A'B: element (i, j), i = i0 + s, j = j0 + t, is added to
// C[i + j ldc] where i <= j. Column i of A starts at A + i lda, column j of B at B + j ldb.
template <int MI, int MJ>
TAVRIN_TARGET inline void cross_tile(const double* A, arma::uword lda, const double* B,
                                     arma::uword ldb, arma::uword rows, arma::uword i0,
                                     arma::uword j0, double factor, double* C, arma::uword ldc) {
  const double* a[MI];
  const double* b[MJ];
  TAVRIN_UNROLL
  for (int s = 0; s < MI; ++s) a[s] = A + (i0 + s) * lda;
  TAVRIN_UNROLL
  for (int t = 0; t < MJ; ++t) b[t] = B + (j0 + t) * ldb;
  Lanes acc[MI][MJ];
  TAVRIN_UNROLL
  for (int s = 0; s < MI; ++s) {
    TAVRIN_UNROLL
    for (int t = 0; t < MJ; ++t) acc[s][t] = Lanes{};
  }
  arma::uword r = 0;
  for (; r + kLanes <= rows; r += kLanes) {
    Lanes av[MI], bv[MJ];
    TAVRIN_UNROLL
    for (int s = 0; s < MI; ++s) av[s] = load(a[s] + r);
    TAVRIN_UNROLL
    for (int t = 0; t < MJ; ++t) bv[t] = load(b[t] + r);
    TAVRIN_UNROLL
    for (int s = 0; s < MI; ++s) {
      TAVRIN_UNROLL
      for (int t = 0; t < MJ; ++t) acc[s][t] += av[s] * bv[t];
    }
  }
  TAVRIN_UNROLL
  for (int s = 0; s < MI; ++s) {
    TAVRIN_UNROLL
    for (int t = 0; t < MJ; ++t) {
      if (i0 + s > j0 + t) continue;
      double sum = total(acc[s][t]);
      for (arma::uword k = r; k < rows; ++k) sum += a[s][k] * b[t][k];
      C[(i0 + s) + (j0 + t) * ldc] += factor * sum;
    }
  }
}

// Three by three tiles keep nine accumulators and six operands in the sixteen vector
// registers of SSE2 and AVX.
constexpr arma::uword kCrossTile = 3;

template <int MI>
TAVRIN_TARGET inline void cross_tile_cols(arma::uword mj, const double* A, arma::uword lda,
                                          const double* B, arma::uword ldb, arma::uword rows,
                                          arma::uword i0, arma::uword j0, double factor,
                                          double* C, arma::uword ldc) {
  if (mj == 3) return cross_tile<MI, 3>(A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
  if (mj == 2) return cross_tile<MI, 2>(A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
  cross_tile<MI, 1>(A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
}

// The upper triangle of factor A'B added to C over the columns [j_begin, j_end) and the rows
// [i_begin, j] of each: C(i, j) += factor sum_r A(r, i) B(r, j). A and B have `rows` rows.
TAVRIN_TARGET inline void cross_upper(const double* A, arma::uword lda, const double* B,
                                      arma::uword ldb, arma::uword rows, arma::uword i_begin,
                                      arma::uword j_begin, arma::uword j_end, double factor,
                                      double* C, arma::uword ldc) {
  // Columns of A are taken in groups of about 128 KB, which stay in the level-2 cache while
  // the columns of B pass by.
  const arma::uword by_cache = (arma::uword(16384) / std::max<arma::uword>(rows, 1));
  const arma::uword group = std::max(kCrossTile, by_cache / kCrossTile * kCrossTile);
  for (arma::uword g0 = i_begin; g0 < j_end; g0 += group) {
    const arma::uword g1 = std::min(g0 + group, j_end);
    const arma::uword first = g0 > j_begin ? g0 : j_begin;
    for (arma::uword j0 = j_begin + (first - j_begin) / kCrossTile * kCrossTile; j0 < j_end;
         j0 += kCrossTile) {
      const arma::uword mj = std::min(kCrossTile, j_end - j0);
      for (arma::uword i0 = g0; i0 < g1 && i0 < j0 + mj; i0 += kCrossTile) {
        const arma::uword mi = std::min(kCrossTile, g1 - i0);
        if (mi == 3) {
          cross_tile_cols<3>(mj, A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
        } else if (mi == 2) {
          cross_tile_cols<2>(mj, A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
        } else {
          cross_tile_cols<1>(mj, A, lda, B, ldb, rows, i0, j0, factor, C, ldc);
        }
      }
    }
  }
}

// A tile of rows of X, transposed: element k of row m at T[k * kTileRows + m], so that one
// column of X over the tile is two vectors.
constexpr arma::uword kTileRows = 2 * kLanes;
// The columns of the triangular factor packed for the substitution, six at a time.
constexpr arma::uword kStrip = 6;

// Copies the rows [0, rows) of X (leading dimension ld) into `tiles` row tiles at T, with zero
// rows after the last, and writes each row's product with mu into mean (one per tile row).
TAVRIN_TARGET inline void load_tiles(const double* X, arma::uword ld, arma::uword rows,
                                     arma::uword p, arma::uword tiles, const double* mu,
                                     double* T, double* mean) {
  for (arma::uword t = 0; t < tiles; ++t) {
    double* tile = T + t * p * kTileRows;
    const arma::uword first = t * kTileRows;
    const arma::uword here = first >= rows ? 0 : std::min(kTileRows, rows - first);
    for (arma::uword k = 0; k < p; ++k) {
      const double* col = X + k * ld + first;
      double* out = tile + k * kTileRows;
      arma::uword m = 0;
      for (; m < here; ++m) out[m] = col[m];
      for (; m < kTileRows; ++m) out[m] = 0.0;
    }
    Lanes m0 = Lanes{}, m1 = Lanes{};
    for (arma::uword k = 0; k < p; ++k) {
      m0 += load(tile + k * kTileRows) * mu[k];
      m1 += load(tile + k * kTileRows + kLanes) * mu[k];
    }
    store(mean + first, m0);
    store(mean + first + kLanes, m1);
  }
}

// acc0[c], acc1[c] = sum over l < k0 of the tile's row l (two vectors) times strip[l kStrip + c],
// for the NJ columns of a packed strip: the part of column k0 + c from the rows above the strip.
template <int NJ>
TAVRIN_TARGET inline void strip_products(const double* tile, arma::uword k0,
                                         const double* strip, Lanes* acc0, Lanes* acc1) {
  TAVRIN_UNROLL
  for (int c = 0; c < NJ; ++c) acc0[c] = acc1[c] = Lanes{};
  for (arma::uword l = 0; l < k0; ++l) {
    const Lanes a0 = load(tile + l * kTileRows), a1 = load(tile + l * kTileRows + kLanes);
    const double* w = strip + l * kStrip;
    TAVRIN_UNROLL
    for (int c = 0; c < NJ; ++c) {
      acc0[c] += a0 * w[c];
      acc1[c] += a1 * w[c];
    }
  }
}

// Forward substitution U'y = x over the columns [k0, k0 + NJ) of one row tile: on entry the
// tile holds y for the columns before k0 and x from k0 on; Us is the packed strip, with
// U(l, k0 + c) at Us[l * kStrip + c]. Adds the squares of the new y to q (two vectors).
template <int NJ>
TAVRIN_TARGET inline void substitute_strip(double* tile, arma::uword k0, const double* Us,
                                           Lanes* q) {
  Lanes acc0[NJ], acc1[NJ];
  strip_products<NJ>(tile, k0, Us, acc0, acc1);
  Lanes y0[NJ], y1[NJ];
  TAVRIN_UNROLL
  for (int c = 0; c < NJ; ++c) {
    const arma::uword k = k0 + c;
    Lanes r0 = load(tile + k * kTileRows) - acc0[c];
    Lanes r1 = load(tile + k * kTileRows + kLanes) - acc1[c];
    TAVRIN_UNROLL
    for (int e = 0; e < c; ++e) {
      const double u = Us[(k0 + e) * kStrip + c];
      r0 -= y0[e] * u;
      r1 -= y1[e] * u;
    }
    const double diagonal = Us[k * kStrip + c];
    y0[c] = r0 / diagonal;
    y1[c] = r1 / diagonal;
    store(tile + k * kTileRows, y0[c]);
    store(tile + k * kTileRows + kLanes, y1[c]);
    q[0] += y0[c] * y0[c];
    q[1] += y1[c] * y1[c];
  }
}

// x'Vx for symmetric V over the columns [k0, k0 + NJ) of one row tile, added to q; Vs is the
// packed strip of V's upper triangle, with V(l, k0 + c) at Vs[l * kStrip + c]. Each column k
// adds x_k (V_kk x_k + 2 sum_{l < k} V_lk x_l).
template <int NJ>
TAVRIN_TARGET inline void quadratic_strip(double* tile, arma::uword k0, const double* Vs,
                                          Lanes* q) {
  Lanes acc0[NJ], acc1[NJ];
  strip_products<NJ>(tile, k0, Vs, acc0, acc1);
  TAVRIN_UNROLL
  for (int c = 0; c < NJ; ++c) {
    const arma::uword k = k0 + c;
    TAVRIN_UNROLL
    for (int e = 0; e < c; ++e) {
      const double v = Vs[(k0 + e) * kStrip + c];
      acc0[c] += load(tile + (k0 + e) * kTileRows) * v;
      acc1[c] += load(tile + (k0 + e) * kTileRows + kLanes) * v;
    }
    const Lanes x0 = load(tile + k * kTileRows), x1 = load(tile + k * kTileRows + kLanes);
    const double diagonal = Vs[k * kStrip + c];
    q[0] += x0 * (x0 * diagonal + 2.0 * acc0[c]);
    q[1] += x1 * (x1 * diagonal + 2.0 * acc1[c]);
  }
}

struct Substitute {
  template <int NJ>
  TAVRIN_TARGET static void strip(double* tile, arma::uword k0, const double* s, Lanes* q) {
    substitute_strip<NJ>(tile, k0, s, q);
  }
};
struct Quadratic {
  template <int NJ>
  TAVRIN_TARGET static void strip(double* tile, arma::uword k0, const double* s, Lanes* q) {
    quadratic_strip<NJ>(tile, k0, s, q);
  }
};

// Kind::strip over the strips of a packed triangle (strip s at packed + strip_start[s]) for
// each of `tiles` row tiles at T; q receives each row's sum.
template <class Kind>
TAVRIN_TARGET inline void over_strips(double* T, arma::uword tiles, arma::uword p,
                                      const double* packed, const arma::uword* strip_start,
                                      double* q) {
  Lanes sums[2 * 8];  // tiles <= 8
  for (arma::uword t = 0; t < 2 * tiles; ++t) sums[t] = Lanes{};
  for (arma::uword s = 0, k0 = 0; k0 < p; ++s, k0 += kStrip) {
    const double* strip = packed + strip_start[s];
    const arma::uword nj = std::min(kStrip, p - k0);
    for (arma::uword t = 0; t < tiles; ++t) {
      double* tile = T + t * p * kTileRows;
      Lanes* qt = sums + 2 * t;
      switch (nj) {
        case 6: Kind::template strip<6>(tile, k0, strip, qt); break;
        case 5: Kind::template strip<5>(tile, k0, strip, qt); break;
        case 4: Kind::template strip<4>(tile, k0, strip, qt); break;
        case 3: Kind::template strip<3>(tile, k0, strip, qt); break;
        case 2: Kind::template strip<2>(tile, k0, strip, qt); break;
        default: Kind::template strip<1>(tile, k0, strip, qt); break;
      }
    }
  }
  for (arma::uword t = 0; t < tiles; ++t) {
    store(q + t * kTileRows, sums[2 * t]);
    store(q + t * kTileRows + kLanes, sums[2 * t + 1]);
  }
}

// q = |U^{-T} x|^2 for every row of `tiles` row tiles at T (overwritten by U^{-T} x), U packed
// in strips.
TAVRIN_TARGET inline void substitute_tiles(double* T, arma::uword tiles, arma::uword p,
                                           const double* Up, const arma::uword* strip_start,
                                           double* q) {
  over_strips<Substitute>(T, tiles, p, Up, strip_start, q);
}

// q = x'Vx for every row of `tiles` row tiles at T, V's upper triangle packed in strips.
TAVRIN_TARGET inline void quadratic_tiles(double* T, arma::uword tiles, arma::uword p,
                                          const double* Vp, const arma::uword* strip_start,
                                          double* q) {
  over_strips<Quadratic>(T, tiles, p, Vp, strip_start, q);
}
