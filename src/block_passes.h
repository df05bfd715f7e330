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

// ---- Cross products over packed panels ----
//
// The operands of a cross product A'B are copied into panels of columns, row by row: a panel
// of A holds kPanelA columns (kCrossVectors vectors), a panel of B kPanelB. The tile kernel
// then reads one row of an A panel as vectors and the matching row of a B panel as scalars,
// each multiplying every lane, so that its kPanelA x kPanelB sums stay in registers and need
// no sum across lanes. Each output element is one sum over the rows, taken in their order,
// in pieces of kCrossRows rows that are added to the output one after the other.
constexpr arma::uword kPanelA = kCrossVectors * kLanes;
constexpr arma::uword kCrossRows = 256;

// Doubles that pack_panels writes for `columns` columns of `rows` rows in panels of `width`.
inline arma::uword packed_size(arma::uword rows, arma::uword columns, arma::uword width) {
  return (columns + width - 1) / width * width * rows;
}

// Columns [first, end) of the rows [0, rows) of A (leading dimension lda) in panels of `width`
// columns: column first + width k + s of row r at out[k width rows + r width + s]; the columns
// of the last panel past `end` are zeros.
TAVRIN_TARGET inline void pack_panels(const double* A, arma::uword lda, arma::uword rows,
                                      arma::uword first, arma::uword end, arma::uword width,
                                      double* out) {
  for (arma::uword c0 = first; c0 < end; c0 += width) {
    double* panel = out + (c0 - first) * rows;
    const arma::uword here = std::min(width, end - c0);
    for (arma::uword s = 0; s < width; ++s) {
      double* to = panel + s;
      if (s >= here) {
        for (arma::uword r = 0; r < rows; ++r) to[r * width] = 0.0;
        continue;
      }
      const double* col = A + (c0 + s) * lda;
      for (arma::uword r = 0; r < rows; ++r) to[r * width] = col[r];
    }
  }
}

// factor times the kPanelA x kPanelB products of rows [0, rows) of an A panel (a, row stride
// kPanelA) and a B panel (b, row stride kPanelB), added to the tile of C at (i0, j0) where
// i <= j, i < i_end and j < j_end.
TAVRIN_TARGET inline void cross_tile(const double* a, const double* b, arma::uword rows,
                                     arma::uword i0, arma::uword j0, arma::uword i_end,
                                     arma::uword j_end, double factor, double* C,
                                     arma::uword ldc) {
  Lanes acc[kCrossVectors][kPanelB];
  TAVRIN_UNROLL
  for (arma::uword v = 0; v < kCrossVectors; ++v) {
    TAVRIN_UNROLL
    for (arma::uword t = 0; t < kPanelB; ++t) acc[v][t] = Lanes{};
  }
  for (arma::uword r = 0; r < rows; ++r) {
    Lanes av[kCrossVectors];
    TAVRIN_UNROLL
    for (arma::uword v = 0; v < kCrossVectors; ++v) av[v] = load(a + r * kPanelA + v * kLanes);
    const double* br = b + r * kPanelB;
    TAVRIN_UNROLL
    for (arma::uword t = 0; t < kPanelB; ++t) {
      const double bt = br[t];
      TAVRIN_UNROLL
      for (arma::uword v = 0; v < kCrossVectors; ++v) acc[v][t] += av[v] * bt;
    }
  }
  const bool whole = i0 + kPanelA <= j0 + 1 && i0 + kPanelA <= i_end && j0 + kPanelB <= j_end;
  TAVRIN_UNROLL
  for (arma::uword t = 0; t < kPanelB; ++t) {
    double* col = C + (j0 + t) * ldc + i0;
    if (whole) {
      TAVRIN_UNROLL
      for (arma::uword v = 0; v < kCrossVectors; ++v) {
        store(col + v * kLanes, load(col + v * kLanes) + factor * acc[v][t]);
      }
      continue;
    }
    if (j0 + t >= j_end) break;
    for (arma::uword v = 0; v < kCrossVectors; ++v) {
      for (int l = 0; l < kLanes; ++l) {
        const arma::uword s = v * kLanes + l;
        if (i0 + s <= j0 + t && i0 + s < i_end) col[s] += factor * acc[v][t][l];
      }
    }
  }
}

// C(i, j) += factor sum_r A(r, i) B(r, j) over the rows [0, rows), for the columns
// j in [j_begin, j_end) and the rows i in [i_begin, j] of each. Ap holds columns [a_first,
// j_end) of A packed in panels of kPanelA, Bp columns [b_first, j_end) of B in panels of
// kPanelB (pack_panels); i_begin - a_first and j_begin - b_first are multiples of the panels'
// widths.
TAVRIN_TARGET inline void cross_packed(const double* Ap, arma::uword a_first, const double* Bp,
                                       arma::uword b_first, arma::uword rows,
                                       arma::uword i_begin, arma::uword j_begin,
                                       arma::uword j_end, double factor, double* C,
                                       arma::uword ldc) {
  // A panels are taken in groups of about 384 KB, which stay in the level-2 cache while the
  // panels of B pass by, each of them in the level-1 cache for the whole group.
  const arma::uword piece = std::min(kCrossRows, std::max<arma::uword>(rows, 1));
  const arma::uword group = std::max<arma::uword>(1, 49152 / (piece * kPanelA)) * kPanelA;
  for (arma::uword r0 = 0; r0 < rows; r0 += kCrossRows) {
    const arma::uword here = std::min(kCrossRows, rows - r0);
    for (arma::uword g0 = i_begin; g0 < j_end; g0 += group) {
      const arma::uword g1 = std::min(g0 + group, j_end);
      // the first panel of B with a column at or after g0
      arma::uword j0 = j_begin;
      if (g0 > j_begin) j0 += (g0 - j_begin) / kPanelB * kPanelB;
      for (; j0 < j_end; j0 += kPanelB) {
        const double* b = Bp + (j0 - b_first) * rows + r0 * kPanelB;
        const arma::uword last_j = std::min(j0 + kPanelB, j_end) - 1;
        for (arma::uword i0 = g0; i0 < g1 && i0 <= last_j; i0 += kPanelA) {
          const double* a = Ap + (i0 - a_first) * rows + r0 * kPanelA;
          cross_tile(a, b, here, i0, j0, j_end, j_end, factor, C, ldc);
        }
      }
    }
  }
}

// ---- Transposition in registers ----
//
// A stage of the transpose of kLanes vectors (the rows of a square block) swaps the bit H of
// each element's row and lane: a pair of rows H apart exchanges its H x H blocks off the
// diagonal. The stages for every bit, in any order, transpose the block. stage_lane is the
// shuffle's source of lane l of the pair's first (second = false) or second output, counting
// the second input's lanes from kLanes.
constexpr int stage_lane(int l, int h, bool second) {
  return (l & h) ? kLanes + l - (second ? 0 : h) : l + (second ? h : 0);
}

// The lane numbers 0, ..., kLanes - 1 as a parameter pack (C++11 has no std::integer_sequence,
// and the tests' harnesses may be compiled as C++11).
template <int... L>
struct LaneList {};
template <int N, int... L>
struct CountLanes : CountLanes<N - 1, N - 1, L...> {};
template <int... L>
struct CountLanes<0, L...> {
  typedef LaneList<L...> type;
};

template <int H, int... L>
TAVRIN_TARGET inline void transpose_stage(Lanes* v, LaneList<L...>) {
  TAVRIN_UNROLL
  for (int i = 0; i < kLanes; ++i) {
    if (i & H) continue;
    const Lanes a = v[i], b = v[i + H];
    v[i] = TAVRIN_SHUFFLE(a, b, stage_lane(L, H, false)...);
    v[i + H] = TAVRIN_SHUFFLE(a, b, stage_lane(L, H, true)...);
  }
}

template <int H>
struct TransposeStages {
  TAVRIN_TARGET static void apply(Lanes* v) {
    transpose_stage<H>(v, typename CountLanes<kLanes>::type());
    TransposeStages<H / 2>::apply(v);
  }
};
template <>
struct TransposeStages<0> {
  TAVRIN_TARGET static void apply(Lanes*) {}
};

// The columns [0, p) of the rows [0, rows) of X (leading dimension ld) packed as
// pack_panels(X, ld, rows, 0, p, kPanelA, Ap) packs them, and the same times weight[r] in row
// r in panels of kPanelB at Bp, read in squares of kLanes rows and columns transposed in
// registers: whole vectors are stored instead of one double for each element.
TAVRIN_TARGET inline void pack_cross_operands(const double* X, arma::uword ld, arma::uword rows,
                                              arma::uword p, const double* weight, double* Ap,
                                              double* Bp) {
  // where pack_panels puts column c of row r in panels of `width`
  const auto at = [rows](arma::uword r, arma::uword c, arma::uword width) {
    return c / width * width * rows + r * width + c % width;
  };
  const auto put = [&](arma::uword r, arma::uword c, double value) {
    Ap[at(r, c, kPanelA)] = value;
    Bp[at(r, c, kPanelB)] = weight[r] * value;
  };
  // a last panel with columns past p is zeroed first, in one piece, and its columns up to p
  // written over
  if (p % kPanelA != 0) std::fill_n(Ap + p / kPanelA * kPanelA * rows, kPanelA * rows, 0.0);
  if (p % kPanelB != 0) std::fill_n(Bp + p / kPanelB * kPanelB * rows, kPanelB * rows, 0.0);
  const arma::uword whole_rows = rows / kLanes * kLanes, whole_columns = p / kLanes * kLanes;
  for (arma::uword r0 = 0; r0 < whole_rows; r0 += kLanes) {
    for (arma::uword c0 = 0; c0 < whole_columns; c0 += kLanes) {
      Lanes v[kLanes];
      TAVRIN_UNROLL
      for (int c = 0; c < kLanes; ++c) v[c] = load(X + (c0 + c) * ld + r0);
      TransposeStages<kLanes / 2>::apply(v);
      // v[m] is row r0 + m of the columns [c0, c0 + kLanes), in one panel of A (kPanelA is a
      // multiple of kLanes) and, where kPanelB is one too, of B
      TAVRIN_UNROLL
      for (int m = 0; m < kLanes; ++m) {
        store(Ap + at(r0 + m, c0, kPanelA), v[m]);
        if (kPanelB % kLanes == 0) {
          store(Bp + at(r0 + m, c0, kPanelB), weight[r0 + m] * v[m]);
        } else {
          for (int c = 0; c < kLanes; ++c) {
            Bp[at(r0 + m, c0 + c, kPanelB)] = weight[r0 + m] * v[m][c];
          }
        }
      }
    }
    for (arma::uword c = whole_columns; c < p; ++c) {
      for (arma::uword r = r0; r < r0 + kLanes; ++r) put(r, c, X[c * ld + r]);
    }
  }
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword r = whole_rows; r < rows; ++r) put(r, c, X[c * ld + r]);
  }
}

// The upper triangle of X'TX for the rows [0, rows) of X (leading dimension ld, p columns),
// T = diag(weight), added to C (p x p), through `scratch` of weighted_cross_scratch(p) doubles.
TAVRIN_TARGET inline void weighted_cross(const double* X, arma::uword ld, arma::uword rows,
                                         arma::uword p, const double* weight, double* scratch,
                                         double* C) {
  double* Ap = scratch;
  double* Bp = scratch + packed_size(kCrossRows, p, kPanelA);
  for (arma::uword r0 = 0; r0 < rows; r0 += kCrossRows) {
    const arma::uword here = std::min(kCrossRows, rows - r0);
    pack_cross_operands(X + r0, ld, here, p, weight + r0, Ap, Bp);
    cross_packed(Ap, 0, Bp, 0, here, 0, 0, p, 1.0, C, p);
  }
}

inline arma::uword weighted_cross_scratch(arma::uword p) {
  return packed_size(kCrossRows, p, kPanelA) + packed_size(kCrossRows, p, kPanelB);
}

// A tile of rows of X, transposed: element k of row m at T[k * kTileRows + m], so that one
// column of X over the tile is two vectors.
constexpr arma::uword kTileRows = 2 * kLanes;
// The columns of the triangular factor packed for the substitution, six at a time.
constexpr arma::uword kStrip = 6;

// Copies the rows [0, rows) of X (leading dimension ld) into `tiles` row tiles at T, with zero
// rows after the last, and writes each row's product with mu into mean (one per tile row).
// A tile reads a few doubles from each of p columns, lines too far apart for the processor's
// prefetcher to follow, so each column's rows of the next tile are asked for while this
// tile's are copied (past the end of X too: a prefetch does not fault).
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
      __builtin_prefetch(col + kTileRows);
      __builtin_prefetch(col + 2 * kTileRows - 1);
      if (here == kTileRows) {
        store(out, load(col));
        store(out + kLanes, load(col + kLanes));
        continue;
      }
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
