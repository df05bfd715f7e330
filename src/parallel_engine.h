// EP with parallel site updates: every site is updated from the current posterior, then the
// posterior is rebuilt in precision form by a Cholesky factorisation.
//
// With sites of precision tau_i and shift nu_i on f_i = s_i x_i'theta (s_i = +1 for a positive
// outcome, -1 for a negative one) the posterior has precision Q = I/v + sum_i tau_i x_i x_i'
// and shift h = sum_i nu_i s_i x_i. One sweep is a single pass over the rows, held in row
// blocks (RowBlock: rows and their sites), each cut into groups of rows that are fixed by its
// number of rows alone. Each group, given the current factor Q = U'U and mean mu, computes for
// its rows q_i = |U^{-T} x_i|^2 = x_i' Sigma x_i and x_i'mu, updates its sites from their
// cavities, and returns its partial sums of X'TX, h and the marginal likelihood. The partial
// sums are added in the order of the groups within a block, and the blocks' sums in the order
// of the blocks (add_sums), so that the result has the same bits whatever the number of
// threads that share the groups, and wherever the blocks are: in this process
// (LocalGatherer) or in other processes, reached through a Gatherer. The coordinator
// (ParallelEP) does the rest: the start, the prior sites, the factorisation, the convergence
// test and the covariance. The pass costs O(n p^2) and the factorisation O(p^3), with O(p^2)
// memory for each thread.
//
// This header knows Armadillo and the standard library only.
#ifndef TAVRIN_PARALLEL_ENGINE_H
#define TAVRIN_PARALLEL_ENGINE_H

#include <armadillo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "block_kernels.h"
#include "ep_control.h"

namespace tavrin {
namespace parallel_detail {

// Threads that run the tasks of one call of run() at a time, the calling thread among them.
// Worker threads run plain C++ only; anything the caller must do itself (such as checking for
// an interrupt) is done by the calling thread between its tasks.
class WorkerPool {
 public:
  typedef std::function<void(std::size_t, unsigned)> Task;

  explicit WorkerPool(unsigned threads) {
    for (unsigned w = 1; w < threads; ++w) workers_.emplace_back([this, w] { work(w); });
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  unsigned size() const { return unsigned(workers_.size()) + 1; }

  // Runs task(k, thread) for k = 0, ..., count - 1, tasks being handed out in that order;
  // thread 0 is the calling thread, which calls `between` (if set) before each of its tasks.
  // An exception from `between` or a task stops the handing out and is rethrown here once every
  // thread has finished the task it holds.
  void run(std::size_t count, const Task& task, const std::function<void()>& between,
           std::size_t lanes = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      count_ = count;
      next_.store(0);
      ordered_.assign(lanes, 0);
      failure_ = nullptr;
      busy_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    try {
      for (;;) {
        if (between) between();
        const std::size_t k = next_.fetch_add(1);
        if (k >= count) break;
        task(k, 0);
      }
    } catch (...) {
      fail(std::current_exception());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

  // Called from task k of run(): waits until the sections of the tasks before k in the same
  // lane (one of the `lanes` of run()) have run, then runs `section`. Sections of different
  // lanes run at the same time, so that they must touch different data. Nothing is run once
  // the call has failed.
  template <class Section>
  void in_order(std::size_t k, std::size_t lane, Section section) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      turn_.wait(lock, [&] { return ordered_[lane] == k || failure_; });
      if (failure_) return;
    }
    section();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ordered_[lane];
    }
    turn_.notify_all();
  }

 private:
  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = e;
      next_.store(count_);
    }
    turn_.notify_all();
  }

  void work(unsigned w) {
    unsigned long seen = 0;
    for (;;) {
      const Task* task;
      std::size_t count;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        task = task_;
        count = count_;
      }
      try {
        for (;;) {
          const std::size_t k = next_.fetch_add(1);
          if (k >= count) break;
          (*task)(k, w);
        }
      } catch (...) {
        fail(std::current_exception());
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
      }
      done_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_, turn_;
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::vector<std::size_t> ordered_;  // sections run in each lane
  std::size_t busy_ = 0;
  unsigned long generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// Rows [k0, end) of column i of U from the same rows of A, given the rows [k0, end) of U in
// the columns before: U(j, i) = (A(j, i) - sum_{k0 <= l < j} U(l, j) U(l, i)) / U(j, j), rows
// before k0 having been taken out of A already.
inline void solve_column(double* a, arma::uword p, arma::uword i, arma::uword k0,
                         arma::uword end) {
  double* col = a + i * p;
  for (arma::uword j = k0; j < end; ++j) {
    col[j] = (col[j] - blocks::dot(a + j * p + k0, col + k0, j - k0)) / a[j + j * p];
  }
}

// Columns [begin, end) of the rows [k0, k0 + rows) of the p x p a, each a row of the row tiles
// at T (of blocks::tile_rows() rows, zeros after the last column), or back from them into a.
inline void columns_to_tiles(const double* a, arma::uword p, arma::uword k0, arma::uword rows,
                             arma::uword begin, arma::uword end, double* T) {
  const arma::uword tile = blocks::tile_rows(), tiles = (end - begin + tile - 1) / tile;
  for (arma::uword m = 0; m < tiles * tile; ++m) {
    double* to = T + (m / tile) * rows * tile + m % tile;
    if (begin + m >= end) {
      for (arma::uword k = 0; k < rows; ++k) to[k * tile] = 0.0;
      continue;
    }
    const double* col = a + (begin + m) * p + k0;
    for (arma::uword k = 0; k < rows; ++k) to[k * tile] = col[k];
  }
}
inline void tiles_to_columns(const double* T, arma::uword p, arma::uword k0, arma::uword rows,
                             arma::uword begin, arma::uword end, double* a) {
  const arma::uword tile = blocks::tile_rows();
  for (arma::uword m = 0; m < end - begin; ++m) {
    const double* from = T + (m / tile) * rows * tile + m % tile;
    double* col = a + (begin + m) * p + k0;
    for (arma::uword k = 0; k < rows; ++k) col[k] = from[k * tile];
  }
}

// Overwrites the upper triangle of the symmetric A (held there) by U with A = U'U, by blocks
// of columns. Step s factors its diagonal block, solves the block row of U from it (by the
// substitution of row tiles, in chunks of columns) and takes that row out of the trailing
// matrix by one cross product (in narrower chunks). The pieces of all steps are handed to the
// threads in one list, each piece waiting for the pieces it reads: the next diagonal block is
// updated first and factored while the rest of the trailing update runs, and the next step's
// solves start on the columns already updated. Every element receives the same operations in
// the same order whatever the number of threads.
inline void cholesky_upper(arma::mat& A, WorkerPool& pool, const std::function<void()>& between) {
  const arma::uword p = A.n_rows;
  if (p == 0) return;
  // chunk and solve_chunk are multiples of the panels' widths (4, 6, 8 and 24 columns),
  // solve_chunk of the row tiles' (4, 8 and 16) too, and block of both
  const arma::uword block = 96, chunk = 24, solve_chunk = 48;
  const arma::uword steps = (p + block - 1) / block;
  double* a = A.memptr();
  // Two sets of the packed block row and diagonal block: step s uses set s % 2, once every
  // piece of step s - 2 that reads it is done.
  std::vector<double> left[2], right[2], diagonal[2];
  std::vector<arma::uword> diagonal_start[2];
  for (int set = 0; set < 2; ++set) {
    left[set].resize(blocks::packed_size(block, p, blocks::panel_a()));
    right[set].resize(blocks::packed_size(block, p, blocks::panel_b()));
  }
  std::vector<std::vector<double>> tiles(pool.size(), std::vector<double>(solve_chunk * block));
  const arma::uword most_tiles = 8;  // what one call of substitute_tiles takes
  std::vector<std::vector<double>> squares(pool.size(),
                                          std::vector<double>(most_tiles * blocks::tile_rows()));

  enum class Kind { factor, solve, update };
  struct Piece {
    Kind kind;
    arma::uword step, begin, end;  // the columns [begin, end)
  };
  std::vector<Piece> pieces;
  std::vector<arma::uword> solves_in(steps, 0), updates_in(steps, 0);
  pieces.push_back({Kind::factor, 0, 0, std::min(p, block)});
  for (arma::uword s = 0; s + 1 < steps; ++s) {
    const arma::uword k1 = (s + 1) * block, next_end = std::min(p, k1 + block);
    for (arma::uword b = k1; b < p; b += solve_chunk, ++solves_in[s]) {
      pieces.push_back({Kind::solve, s, b, std::min(p, b + solve_chunk)});
    }
    for (arma::uword b = k1; b < p; b += chunk, ++updates_in[s]) {
      pieces.push_back({Kind::update, s, b, std::min(p, b + chunk)});
      if (std::min(p, b + chunk) == next_end) pieces.push_back({Kind::factor, s + 1, k1, next_end});
    }
  }

  // How far the factorisation has got, under `mutex`: the steps whose update has reached each
  // chunk of columns, those whose solve has reached each solve chunk, the steps factored, and
  // the solves and updates done in each step.
  std::mutex mutex;
  std::condition_variable progress;
  std::vector<arma::uword> updated((p + chunk - 1) / chunk, 0);
  std::vector<arma::uword> solved((p + solve_chunk - 1) / solve_chunk, 0);
  std::vector<arma::uword> solves_done(steps, 0), updates_done(steps, 0);
  arma::uword factored = 0;
  bool failed = false;
  std::atomic<unsigned long> finished{0};  // pieces done or failed, changed under `mutex`
  const auto reached = [](const std::vector<arma::uword>& done, arma::uword width,
                          arma::uword begin, arma::uword end, arma::uword steps_needed) {
    for (arma::uword c = begin / width; c * width < end; ++c) {
      if (done[c] < steps_needed) return false;
    }
    return true;
  };
  // A piece of step s reads the rows of its step in its columns once the updates of the steps
  // before have reached them; an update reads the solved block row up to its last column, and
  // follows the update of the step before in its columns through the solve of those columns.
  const auto ready = [&](const Piece& t) {
    const arma::uword s = t.step;
    switch (t.kind) {
      case Kind::factor:
        return reached(updated, chunk, t.begin, t.end, s) &&
               (s < 2 || solves_done[s - 2] == solves_in[s - 2]);
      case Kind::solve:
        return factored > s && reached(updated, chunk, t.begin, t.end, s) &&
               (s < 2 || updates_done[s - 2] == updates_in[s - 2]);
      case Kind::update:
        return reached(solved, solve_chunk, (s + 1) * block, t.end, s + 1);
    }
    return false;
  };

  const auto factor = [&](const Piece& t) {
    const arma::uword k0 = t.begin, k1 = t.end;
    for (arma::uword i = k0; i < k1; ++i) {
      solve_column(a, p, i, k0, i);
      double* col = a + i * p;
      const double d = col[i] - blocks::dot(col + k0, col + k0, i - k0);
      if (!(d > 0.0) || !std::isfinite(d)) {
        throw std::runtime_error(
            "the posterior precision of the parallel EP update is not positive definite; "
            "the sequential schedule updates one site at a time and may still succeed");
      }
      col[i] = std::sqrt(d);
    }
    if (k1 < p) {
      blocks::pack_upper_strips(A.submat(k0, k0, k1 - 1, k1 - 1), diagonal[t.step % 2],
                                diagonal_start[t.step % 2]);
    }
  };
  // Rows [k0, k1) of the chunk's columns, solved, then packed for the products of all chunks.
  const auto solve = [&](const Piece& t, unsigned thread) {
    const arma::uword k0 = t.step * block, rows = block, k1 = k0 + block, set = t.step % 2;
    const arma::uword tile = blocks::tile_rows(), most = most_tiles * tile;
    double* T = tiles[thread].data();
    for (arma::uword t0 = t.begin; t0 < t.end; t0 += most) {
      const arma::uword t1 = std::min(t.end, t0 + most), used = (t1 - t0 + tile - 1) / tile;
      columns_to_tiles(a, p, k0, rows, t0, t1, T);
      blocks::substitute_tiles(T, used, rows, diagonal[set].data(), diagonal_start[set].data(),
                               squares[thread].data());
      tiles_to_columns(T, p, k0, rows, t0, t1, a);
    }
    blocks::pack_panels(a + k0, p, rows, t.begin, t.end, blocks::panel_a(),
                        left[set].data() + (t.begin - k1) * rows);
    blocks::pack_panels(a + k0, p, rows, t.begin, t.end, blocks::panel_b(),
                        right[set].data() + (t.begin - k1) * rows);
  };
  const auto update = [&](const Piece& t) {
    const arma::uword k1 = (t.step + 1) * block, set = t.step % 2;
    blocks::cross_packed(left[set].data(), k1, right[set].data(), k1, block, k1, t.begin, t.end,
                         -1.0, a, p);
  };

  const WorkerPool::Task run = [&](std::size_t k, unsigned thread) {
    const Piece& t = pieces[k];
    for (;;) {
      unsigned long seen;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed) return;
        if (ready(t)) break;
        seen = finished.load();
      }
      // Pieces take microseconds at p = 1000, less than a thread takes to wake from a sleep:
      // the wait spins a little before it sleeps.
      const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (finished.load() == seen && std::chrono::steady_clock::now() < spin_end) {
        std::this_thread::yield();
      }
      std::unique_lock<std::mutex> lock(mutex);
      progress.wait(lock, [&] { return finished.load() != seen; });
    }
    try {
      switch (t.kind) {
        case Kind::factor: factor(t); break;
        case Kind::solve: solve(t, thread); break;
        case Kind::update: update(t); break;
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        ++finished;
      }
      progress.notify_all();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      switch (t.kind) {
        case Kind::factor: factored = t.step + 1; break;
        case Kind::solve:
          solved[t.begin / solve_chunk] = t.step + 1;
          ++solves_done[t.step];
          break;
        case Kind::update:
          updated[t.begin / chunk] = t.step + 1;
          ++updates_done[t.step];
          break;
      }
      ++finished;
    }
    progress.notify_all();
  };
  // Every piece waits only for pieces before it in the list, which threads already hold.
  pool.run(pieces.size(), run, between);
}

// log C_i of the site approximation C_i exp(-tau f^2 / 2 + nu f), given the cavity N(c, s) it
// was matched against and log P, the log of the tilted normaliser.
inline double site_term(double c, double s, double tau, double nu, double log_P) {
  const double E = 1.0 / s + tau;
  const double D = c / s + nu;
  return log_P + 0.5 * c * c / s - 0.5 * D * D / E + 0.5 * std::log(s * E);
}

// The posterior in the form a sweep reads it: the factor U of Q = U'U packed in strips of
// columns for the substitution, and the mean.
struct Posterior {
  arma::vec mu;
  std::vector<double> packed;
  std::vector<arma::uword> strip_start;
  double log_det_Sigma = 0.0;
  double mu_h = 0.0;  // mu'Q mu = mu'h
};

// From the factored Q (upper triangle of U) and h: mu = U^{-1} U^{-T} h, the packed strips,
// log |Sigma| and mu'h.
inline void read_factor(const arma::mat& U, const arma::vec& h, Posterior& post) {
  const arma::uword p = U.n_rows;
  const double* u = U.memptr();
  arma::vec z = h;
  for (arma::uword k = 0; k < p; ++k) {
    z[k] = (z[k] - blocks::dot(u + k * p, z.memptr(), k)) / u[k + k * p];
  }
  for (arma::uword k = p; k-- > 0;) {
    z[k] /= u[k + k * p];
    const double* col = u + k * p;
    for (arma::uword l = 0; l < k; ++l) z[l] -= z[k] * col[l];
  }
  post.mu = z;
  post.mu_h = arma::dot(z, h);
  post.log_det_Sigma = 0.0;
  for (arma::uword k = 0; k < p; ++k) post.log_det_Sigma -= 2.0 * std::log(u[k + k * p]);

  blocks::pack_upper_strips(U, post.packed, post.strip_start);
}

// The rows of a group are visited in panels of kPanelTiles row tiles for the substitution (a
// panel stays in the level-2 cache for p up to about 1000 while the factor streams past) and
// in blocks of kCrossRows for the cross product, through packed copies of the block. At most
// kMaxGroups groups: few enough that adding their p x p sums costs little beside computing
// them (16 groups were slower than 8 at p = 1000), and 2, 4 or 8 threads share them evenly.
// The sums join the totals in kSumLanes lanes of columns.
constexpr arma::uword kPanelTiles = 8;
// Up to this many columns a block of kCrossRows rows (256 KB) stays in the level-2 cache from
// its sites' updates to its cross products.
constexpr arma::uword kFusedColumns = 128;
constexpr arma::uword kMaxGroups = 8;
constexpr arma::uword kSumLanes = 8;
// Floating-point operations between two checks for an interrupt within a group.
constexpr double kCheckFlops = 1 << 24;
// A Newton step's site is the limit of the site update as the cavity variance goes to 0: this
// variance gives it to about eight digits, and every site model still treats it as a proper
// cavity (some return no site at a variance of exactly 0).
constexpr double kNewtonCavityVariance = 1e-8;

// What one thread needs for its groups.
struct Workspace {
  arma::mat cross;           // the group's X'TX, upper triangle
  std::vector<double> h;     // the group's h
  std::vector<double> tiles, mean, q, packed;
  explicit Workspace(arma::uword p)
      : cross(p, p), h(p), tiles(kPanelTiles * blocks::tile_rows() * p),
        mean(kPanelTiles * blocks::tile_rows()), q(kPanelTiles * blocks::tile_rows()),
        packed(blocks::weighted_cross_scratch(p)) {}
};

// What a pass over the rows does with their sites: nothing (prior), a Newton step on the log
// likelihood of every row (newton) or of one run of kSampleRun consecutive rows in every
// kSampleStride runs of each block, weighted by kSampleStride (sampled_newton), or an EP update
// (ep). Runs, not every kSampleStride-th row: a row of a column-major design is one element of
// each column, so that reading every eighth row would still read every cache line of it.
enum class Mode { prior, newton, sampled_newton, ep };
constexpr arma::uword kSampleStride = 8;
constexpr arma::uword kSampleRun = 64;

// The threads of a fit and what each of them needs.
struct Threads {
  WorkerPool pool;
  std::vector<Workspace> workspaces;
  Threads(unsigned threads, arma::uword p) : pool(std::max(1u, threads)) {
    workspaces.reserve(pool.size());
    for (unsigned t = 0; t < pool.size(); ++t) workspaces.emplace_back(p);
  }
};

// The partial sums of a sweep over some rows: X'TX (upper triangle), h and the sum of the
// rows' log site terms.
struct PartialSums {
  arma::mat cross;
  arma::vec h;
  double z = 0.0;
  explicit PartialSums(arma::uword p) : cross(p, p), h(p) {}
  void zeros() {
    cross.zeros();
    h.zeros();
    z = 0.0;
  }
};

// total += part. Every reduction of the partial sums of row blocks goes through here, in the
// order of the blocks, so that blocks in this process and blocks on other processes give the
// same bits.
inline void add_sums(PartialSums& total, const PartialSums& part) {
  const arma::uword p = total.h.n_elem;
  double* to = total.cross.memptr();
  const double* from = part.cross.memptr();
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword l = 0; l <= j; ++l) to[l + j * p] += from[l + j * p];
  }
  for (arma::uword j = 0; j < p; ++j) total.h[j] += part.h[j];
  total.z += part.z;
}

// The EP update of a site whose f has posterior mean f_mean and variance q, weighted (damped
// below 1, over-relaxed above); the site's log term and the log normaliser of its tilted
// distribution are set when the update is made.
inline void update_site(const SiteModel& sites, arma::uword i, double f_mean, double q,
                        double damping, double& tau, double& nu, double& term,
                        double& log_norm) {
  if (q == 0.0) {
    // An all-zero row: f_i is 0 whatever the coefficients, and its likelihood a constant.
    term = log_norm = sites.update(i, 0.0, 0.0).log_norm;
    return;
  }
  const double cav_var = 1.0 / (1.0 / q - tau);
  if (!(cav_var > 0.0) || !std::isfinite(cav_var)) return;  // keep the site as it is
  const double cav_mean = cav_var * (f_mean / q - nu);
  const SiteUpdate u = sites.update(i, cav_mean, cav_var);
  tau = damping * u.tau + (1.0 - damping) * tau;
  nu = damping * u.nu + (1.0 - damping) * nu;
  term = site_term(cav_mean, cav_var, tau, nu, u.log_norm);
  log_norm = u.log_norm;
}

// At most kMaxGroups groups of at least 64 rows, a multiple of 32 rows so that only the last
// group ends in a partial row tile.
inline arma::uword rows_per_group(arma::uword n) {
  const arma::uword rows = std::max<arma::uword>(64, (n + kMaxGroups - 1) / kMaxGroups);
  return (rows + 31) / 32 * 32;
}

inline arma::uword groups_of(arma::uword n) {
  const arma::uword rows = rows_per_group(n);
  return n == 0 ? 1 : (n + rows - 1) / rows;
}

// A block of rows with their sites: rows i = 0, ..., n - 1 of a column-major design with
// leading dimension ld, sign 2 positive(i) - 1 (+1 for every row when positive is null), site
// i + first_site of the site model. Its rows
// are cut into groups fixed by n alone; a sweep updates every site from one posterior and
// returns the block's partial sums, the groups' sums added in the order of the groups.
class RowBlock {
 public:
  RowBlock(const double* x, arma::uword ld, arma::uword n, arma::uword p, const double* positive,
           const SiteModel& sites, arma::uword first_site)
      : x_(x), ld_(ld), n_(n), p_(p), positive_(positive), sites_(sites), first_site_(first_site),
        group_rows_(rows_per_group(n)), groups_(groups_of(n)), tau_(n, arma::fill::none),
        nu_(n, arma::fill::none), weight_(positive ? n : 0, arma::fill::none),
        term_(n, arma::fill::none), log_norm_(n, arma::fill::none) {
    for (arma::uword lane = 0; lane <= kSumLanes; ++lane) {
      const double share = std::sqrt(double(lane) / kSumLanes);
      lane_start_.push_back(arma::uword(std::round(double(p_) * share)));
    }
  }

  double sign(arma::uword i) const { return positive_ ? 2.0 * positive_[i] - 1.0 : 1.0; }
  const arma::vec& tau() const { return tau_; }
  const arma::vec& log_norm() const { return log_norm_; }
  // The site shifts on x_i'theta, the outcome signs taken out.
  arma::vec shift() const {
    arma::vec out(n_);
    for (arma::uword i = 0; i < n_; ++i) out[i] = nu_[i] * sign(i);
    return out;
  }
  // Moves the sites out (the shifts with the signs taken out, as shift() gives them), and frees
  // the rest of the block's vectors; the block sweeps no more.
  void hand_over_sites(arma::vec& precision, arma::vec& shift, arma::vec& log_norm) {
    weight_.reset();
    term_.reset();
    for (arma::uword i = 0; i < n_; ++i) nu_[i] *= sign(i);
    precision = std::move(tau_);
    shift = std::move(nu_);
    log_norm = std::move(log_norm_);
  }
  void reset() {
    zero_rows(0, n_);
    unset_ = false;
  }

  // The sums of the rows from the posterior (new sites first, unless mode is prior), into out.
  void sweep(Mode mode, double damping, const Posterior& post, Threads& threads,
             const std::function<void()>& check_interrupt, PartialSums& out) {
    out.zeros();
    if (mode == Mode::prior) return;
    const WorkerPool::Task task = [&](std::size_t g, unsigned t) {
      group(mode, damping, post, g, threads, t, check_interrupt, out);
    };
    threads.pool.run(groups_, task, check_interrupt, kSumLanes);
    unset_ = false;
  }

 private:
  void zero_rows(arma::uword begin, arma::uword end) {
    for (arma::vec* v : {&tau_, &nu_, &term_, &log_norm_}) {
      std::fill(v->memptr() + begin, v->memptr() + end, 0.0);
    }
    if (positive_) std::fill(weight_.memptr() + begin, weight_.memptr() + end, 0.0);
  }

  // visit(first, last) for the ranges of rows of [begin, end) that a pass of `mode` reads, in
  // order: all of them at once, or a sampled Newton step's runs. The sites of the rows between
  // the runs keep their values and enter no sum; the full Newton step after the sampled ones
  // sets every site.
  template <class Visit>
  static void over_read_rows(Mode mode, arma::uword begin, arma::uword end, const Visit& visit) {
    if (mode != Mode::sampled_newton) {
      visit(begin, end);
      return;
    }
    const arma::uword cycle = kSampleRun * kSampleStride;
    for (arma::uword start = begin / cycle * cycle; start < end; start += cycle) {
      const arma::uword first = std::max(start, begin), last = std::min(start + kSampleRun, end);
      if (first < last) visit(first, last);
    }
  }

  void group(Mode mode, double damping, const Posterior& post, std::size_t g, Threads& threads,
             unsigned thread, const std::function<void()>& check_interrupt, PartialSums& out) {
    Workspace& ws = threads.workspaces[thread];
    const arma::uword begin = arma::uword(g) * group_rows_;
    const arma::uword end = std::min(n_, begin + group_rows_);
    const arma::uword tile = blocks::tile_rows(), panel = kPanelTiles * tile;
    const double* x = x_;
    // The calling thread (0) checks for an interrupt every few million floating-point
    // operations within a group too.
    double work = 0.0;
    const auto done = [&](double flops) {
      work += flops;
      if (thread == 0 && check_interrupt && work > kCheckFlops) {
        work = 0.0;
        check_interrupt();
      }
    };
    if (unset_) zero_rows(begin, end);
    double* cross = ws.cross.memptr();
    for (arma::uword j = 0; j < p_; ++j) std::fill(cross + j * p_, cross + j * p_ + j + 1, 0.0);
    std::fill(ws.h.begin(), ws.h.end(), 0.0);
    const double* weights = positive_ ? weight_.memptr() : nu_.memptr();
    // Narrow rows are visited block by block of kCrossRows rows (a whole number of panels): the
    // sites of a block's rows, then their cross products and h, while the block is still in
    // the first caches, so that the design is read once a pass. Wider rows take all their
    // panels first: a block of them fills the caches that the substitution's panels use.
    over_read_rows(mode, begin, end, [&](arma::uword first, arma::uword last) {
      const arma::uword step = p_ <= kFusedColumns ? blocks::kCrossRows : last - first;
      for (arma::uword b0 = first; b0 < last; b0 += step) {
        const arma::uword b1 = std::min(b0 + step, last);
        for (arma::uword r0 = b0; r0 < b1; r0 += panel) {
          const arma::uword rows = std::min(panel, b1 - r0);
          const arma::uword tiles = (rows + tile - 1) / tile;
          done(double(rows) * (double(p_) * p_ + 100.0));
          blocks::load_tiles(x + r0, ld_, rows, p_, tiles, post.mu.memptr(), ws.tiles.data(),
                             ws.mean.data());
          if (mode == Mode::ep) {
            blocks::substitute_tiles(ws.tiles.data(), tiles, p_, post.packed.data(),
                                     post.strip_start.data(), ws.q.data());
          }
          for (arma::uword m = 0; m < rows; ++m) {
            const arma::uword i = r0 + m;
            const double sign = this->sign(i);
            const double f_mean = sign * ws.mean[m];
            if (mode != Mode::ep) {
              const SiteUpdate u = sites_.update(first_site_ + i, f_mean, kNewtonCavityVariance);
              const double weight = mode == Mode::sampled_newton ? double(kSampleStride) : 1.0;
              tau_[i] = weight * u.tau;
              nu_[i] = weight * u.nu;
            } else {
              update_site(sites_, first_site_ + i, f_mean, ws.q[m], damping, tau_[i], nu_[i],
                          term_[i], log_norm_[i]);
            }
            if (positive_) weight_[i] = nu_[i] * sign;
          }
        }
        for (arma::uword r0 = b0; r0 < b1; r0 += blocks::kCrossRows) {
          const arma::uword rows = std::min(blocks::kCrossRows, b1 - r0);
          done(double(rows) * p_ * p_);
          blocks::weighted_cross(x + r0, ld_, rows, p_, tau_.memptr() + r0, ws.packed.data(),
                                 cross);
        }
        for (arma::uword j = 0; j < p_; ++j) {
          ws.h[j] += blocks::dot(x + j * ld_ + b0, weights + b0, b1 - b0);
        }
      }
    });
    double z = 0.0;
    for (arma::uword i = begin; i < end; ++i) z += term_[i];

    // The group's sums join the block's lane by lane, each lane a range of columns with about
    // the same number of elements, so that the groups' additions overlap.
    for (arma::uword lane = 0; lane < kSumLanes; ++lane) {
      threads.pool.in_order(g, lane, [&] {
        double* total = out.cross.memptr();
        for (arma::uword j = lane_start_[lane]; j < lane_start_[lane + 1]; ++j) {
          for (arma::uword l = 0; l <= j; ++l) total[l + j * p_] += cross[l + j * p_];
        }
        if (lane == 0) {
          for (arma::uword j = 0; j < p_; ++j) out.h[j] += ws.h[j];
          out.z += z;
        }
      });
    }
  }

  const double* x_;
  const arma::uword ld_, n_, p_;
  const double* positive_;
  const SiteModel sites_;
  const arma::uword first_site_;
  const arma::uword group_rows_, groups_;
  std::vector<arma::uword> lane_start_;  // the columns of each lane of the sums
  arma::vec tau_, nu_, weight_, term_, log_norm_;  // weight_ = nu_ s, none when every s is 1
  // The vectors are allocated unset and zeroed by the groups of the first sweep that reads the
  // rows, each group its own rows: their pages are then first touched on the threads (at
  // n = 1e6 zeroing them on one thread took 15 ms, a tenth of a fit on 4 threads).
  bool unset_ = true;
};

// How a coordinator obtains the sums of all rows from a posterior: the row blocks' partial
// sums added by add_sums() in the order of the blocks, wherever the blocks are.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual void gather(Mode mode, double damping, const Posterior& post, PartialSums& total) = 0;
  // The rows' site precisions, shifts and log normalisers, or empty vectors where the rows are
  // elsewhere; called once, after the last sweep, it may hand over the blocks' own vectors.
  virtual void sites(arma::vec& precision, arma::vec& shift, arma::vec& log_norm) = 0;
};

// Blocks of the rows of a design in this process, swept one after the other by the threads.
class LocalGatherer : public Gatherer {
 public:
  // Consecutive blocks of the given numbers of rows (one block of all rows when empty).
  LocalGatherer(const arma::mat& X, const arma::vec& positive, const SiteModel& sites,
                std::vector<arma::uword> block_rows, Threads& threads,
                const std::function<void()>& check_interrupt)
      : threads_(threads), check_interrupt_(check_interrupt), scratch_(X.n_cols) {
    if (positive.n_elem != X.n_rows && positive.n_elem != 0) {
      throw std::invalid_argument("positive must have one element per row of X, or none");
    }
    if (block_rows.empty()) block_rows.push_back(X.n_rows);
    arma::uword start = 0;
    for (arma::uword rows : block_rows) {
      if (rows > X.n_rows - start) {
        throw std::invalid_argument("the row blocks have more rows than X");
      }
      blocks_.emplace_back(X.memptr() + start, X.n_rows, rows, X.n_cols,
                           positive.n_elem ? positive.memptr() + start : nullptr, sites, start);
      start += rows;
    }
    if (start != X.n_rows) throw std::invalid_argument("the row blocks have fewer rows than X");
  }

  void gather(Mode mode, double damping, const Posterior& post, PartialSums& total) override {
    if (blocks_.size() == 1) {
      blocks_[0].sweep(mode, damping, post, threads_, check_interrupt_, total);
      return;
    }
    total.zeros();
    for (RowBlock& b : blocks_) {
      b.sweep(mode, damping, post, threads_, check_interrupt_, scratch_);
      add_sums(total, scratch_);
    }
  }

  void sites(arma::vec& precision, arma::vec& shift, arma::vec& log_norm) override {
    if (blocks_.size() == 1) {  // no copies of n-vectors beside the block's own
      blocks_[0].hand_over_sites(precision, shift, log_norm);
      return;
    }
    precision.reset();
    shift.reset();
    log_norm.reset();
    for (const RowBlock& b : blocks_) {
      precision = arma::join_cols(precision, b.tau());
      shift = arma::join_cols(shift, b.shift());
      log_norm = arma::join_cols(log_norm, b.log_norm());
    }
  }

 private:
  Threads& threads_;
  const std::function<void()>& check_interrupt_;
  std::vector<RowBlock> blocks_;
  PartialSums scratch_;
};

// Coordinates theta = M delta of the rows, for a coordinator whose coefficients are delta: the
// rows are read as they are, their sums taken to delta (M'SM, M'h) and the posterior to theta
// (M mu, the factor of M^{-T} Q M^{-1} from that of Q).
class RowCoordinates {
 public:
  virtual ~RowCoordinates() = default;
  virtual void to_engine(PartialSums& sums) const = 0;
  // From the factor of Q (upper triangle), which it may overwrite, and the posterior read from
  // it; the factor is needed for EP sweeps only.
  virtual void to_rows(arma::mat& factor, const Posterior& engine, Mode mode,
                       Posterior& rows) const = 0;
};

// Undamped sweeps converge linearly: near the fixed point each sweep's change is about r times
// the one before, r the rate of one slowest direction, which stays the same from sweep to sweep
// (at n = 5000, p = 100, r = 0.12 to 0.14 for the logit, along the intercept's and the largest
// coefficients' means). Once the ratios of the last three plain sweeps' changes agree, the next
// sweep moves every site 1 / (1 - r) times as far as its EP update, the sum of the steps still
// to come along that direction (Aitken's extrapolation, made as an over-relaxed update, so that
// it needs no copy of the sites): at n = 5000 this took the logit fits from 7 and 9 sweeps to 5
// and 7 at p = 100 and 300, and the probit's at p = 300 from 7 to 5, to the same fixed point.
// Only a plain sweep can end the iteration, so that the change tested is that of an EP update,
// and none is extrapolated where a plain one is expected to end it, which an extrapolated sweep
// could only delay. Slower rates are left alone: allowing ratios up to 0.5 (relaxations up to
// 2) excited slower directions and took Ionosphere's fits from 15 to 20-30 sweeps.
// The stage name of an extrapolated sweep, by which a trace marks its line.
constexpr char kExtrapolatedSweep[] = "an extrapolated EP sweep";

class SweepExtrapolation {
 public:
  // The weight of the next sweep's updates relative to the plain sweep's: 1 / (1 - r) when
  // the last two ratios of three plain sweeps agree within a quarter and r <= kMaxRate, else 1;
  // also 1 when a plain sweep is expected to end the iteration (its change, r times the last,
  // within the tolerance), which an extrapolated one cannot.
  double relaxation(double tolerance) const {
    if (plain_sweeps_ < 3) return 1.0;
    const double earlier = changes_[1] / changes_[0], rate = changes_[2] / changes_[1];
    const bool steady = rate > 0.0 && rate <= kMaxRate &&
                        std::fabs(rate - earlier) <= kAgreement * rate;
    return (steady && rate * changes_[2] > tolerance) ? 1.0 / (1.0 - rate) : 1.0;
  }
  void record(double change, bool extrapolated) {
    if (extrapolated) {
      plain_sweeps_ = 0;
      return;
    }
    changes_[0] = changes_[1];
    changes_[1] = changes_[2];
    changes_[2] = change;
    ++plain_sweeps_;
  }

 private:
  static constexpr double kMaxRate = 0.3;
  static constexpr double kAgreement = 0.25;
  double changes_[3] = {0.0, 0.0, 0.0};
  int plain_sweeps_ = 0;
};

// The coordinator of the parallel schedule: the start, the sweeps (the rows' sums from the
// gatherer, then the prior sites, when there are any, on the unit rows e_j), the factorisation,
// the convergence test and the covariance. n is the number of rows in all blocks.
class ParallelEP {
 public:
  ParallelEP(arma::uword n, arma::uword p, Gatherer& rows, const SiteModel* prior, double v,
             const EPControl& control, Threads& threads,
             const RowCoordinates* coordinates = nullptr)
      : rows_(rows), prior_(prior), v_(v), control_(control), n_(n), p_(p), threads_(threads),
        coordinates_(coordinates),
        prior_tau_(prior ? p : 0, arma::fill::zeros), prior_nu_(prior ? p : 0, arma::fill::zeros),
        prior_term_(prior ? p : 0, arma::fill::zeros), sums_(p) {
    if (prior_) unit_rows_.eye(p_, p_);
  }

  EPResult fit() {
    EPResult result;
    // Where each site is a small part of the posterior, sites taken from Newton steps on the
    // log likelihood start the sweeps close to the EP fixed point (undamped sweeps from the
    // prior can then oscillate); otherwise the sweeps start from the prior. With many rows
    // per coefficient the first steps, far from the mode, read one run of kSampleRun rows in
    // every kSampleStride (an eighth of the design's memory): three of them cost less than
    // half a pass and end a few posterior sds from the mode, where one step on all rows starts
    // the sweeps within about a hundredth of an sd.
    const bool newton_start = n_ >= 3 * p_;
    const bool sampled_start = n_ >= kSampleStride * std::max<arma::uword>(16 * p_, 4096);
    if (newton_start) {
      post_.mu.zeros(p_);
      const int first_steps = sampled_start ? 3 : 1;
      for (int step = 0; step < first_steps; ++step) {
        stage(step == 0 ? "the start's first Newton step" : "the start's next Newton step");
        pass(sampled_start ? Mode::sampled_newton : Mode::newton);
        rebuild();
      }
      stage("the start's last Newton step");
      pass(Mode::newton);
    } else {
      pass(Mode::prior);
    }
    rebuild();
    // From these starts undamped sweeps converged wherever measured, and damping only slowed
    // them (weight 0.8 took 30 to 50% more sweeps), so the caller's damping is used as given;
    // a damped iteration, which steadies one that oscillates, is not extrapolated.
    const double damping = control_.damping;
    SweepExtrapolation extrapolation;
    for (int sweep = 1; sweep <= control_.max_sweeps; ++sweep) {
      const arma::vec mu_old = post_.mu;
      const arma::vec precision_old = Q_diagonal_;
      const double relaxation =
          (damping == 1.0 && sweep < control_.max_sweeps)
              ? extrapolation.relaxation(control_.tolerance)
              : 1.0;
      const bool extrapolated = relaxation != 1.0;
      const double weight = damping * relaxation;
      stage(extrapolated ? kExtrapolatedSweep : "an EP sweep");
      pass(Mode::ep, weight);
      if (prior_) prior_pass(weight);
      rebuild();
      // per unit of weight: the change the plain update would have made
      result.rel_change = posterior_change(mu_old, precision_old) / weight;
      result.Z = z_sites_ + 0.5 * post_.log_det_Sigma - 0.5 * double(p_) * std::log(v_) +
                 0.5 * post_.mu_h;
      result.sweeps = sweep;
      if (control_.on_sweep) control_.on_sweep(sweep, result.rel_change, result.Z);
      extrapolation.record(result.rel_change, extrapolated);
      if (!extrapolated && sweep >= 2 && result.rel_change <= control_.tolerance) {
        result.converged = true;
        break;
      }
    }
    result.m = post_.mu;
    for (Workspace& ws : threads_.workspaces) ws.cross.reset();  // memory for the covariance
    sums_.h.reset();
    unit_rows_.reset();
    stage("the covariance");
    result.V = covariance();
    rows_.sites(result.site_precision, result.site_shift, result.site_log_norm);
    return result;
  }

 private:
  void stage(const char* name) const {
    if (control_.on_stage) control_.on_stage(name);
  }

  // One pass over the rows: new sites (none for the prior), then Q and h from them.
  void pass(Mode mode, double damping = 1.0) {
    if (coordinates_) {  // the factor in Q_ is not needed after this pass
      coordinates_->to_rows(Q_, post_, mode, row_post_);
      rows_.gather(mode, damping, row_post_, sums_);
      coordinates_->to_engine(sums_);
    } else {
      rows_.gather(mode, damping, post_, sums_);
    }
    Q_ = std::move(sums_.cross);
    h_ = sums_.h;
    z_sites_ = sums_.z;
    sums_.cross.set_size(p_, p_);
    Q_.diag() += 1.0 / v_;
  }

  // The rows of the identity `unit` substituted through the factor, in panels shared by the
  // threads: each(ws, r0, rows) finds in its thread's workspace the substituted rows
  // r0, ..., r0 + rows - 1 of U^{-T} in the tiles, their squared norms Sigma_jj in q and the
  // means mu_j in mean.
  template <class Each>
  void substitute_unit_rows(const arma::mat& unit, const Each& each) {
    const arma::uword tile = blocks::tile_rows(), panel = kPanelTiles * tile;
    const WorkerPool::Task task = [&](std::size_t k, unsigned thread) {
      Workspace& ws = threads_.workspaces[thread];
      const arma::uword r0 = arma::uword(k) * panel, rows = std::min(panel, p_ - r0);
      const arma::uword tiles = (rows + tile - 1) / tile;
      blocks::load_tiles(unit.memptr() + r0, p_, rows, p_, tiles, post_.mu.memptr(),
                         ws.tiles.data(), ws.mean.data());
      blocks::substitute_tiles(ws.tiles.data(), tiles, p_, post_.packed.data(),
                               post_.strip_start.data(), ws.q.data());
      each(ws, r0, rows);
    };
    threads_.pool.run((p_ + panel - 1) / panel, task, control_.check_interrupt);
  }

  // The prior sites from the current posterior: the variance Sigma_jj = |U^{-T} e_j|^2 and
  // mean mu_j of each coefficient by the substitution of the unit rows, in panels shared by the
  // threads; their terms join Q_, h_ and the marginal likelihood in the order of the
  // coefficients.
  void prior_pass(double damping) {
    substitute_unit_rows(unit_rows_, [&](Workspace& ws, arma::uword r0, arma::uword rows) {
      for (arma::uword m = 0; m < rows; ++m) {
        const arma::uword j = r0 + m;
        double log_norm;  // not kept for the prior sites
        update_site(*prior_, j, ws.mean[m], ws.q[m], damping, prior_tau_[j], prior_nu_[j],
                    prior_term_[j], log_norm);
      }
    });
    for (arma::uword j = 0; j < p_; ++j) {
      Q_(j, j) += prior_tau_[j];
      h_[j] += prior_nu_[j];
      z_sites_ += prior_term_[j];
    }
  }

  // How far a sweep moved the posterior: the change of the mean in the new posterior's metric,
  // |U (mu - mu_old)| (which bounds the change of every coefficient's mean in its posterior
  // sds), or the largest relative change of a diagonal element of the precision, whichever is
  // the larger. Neither vanishes when the shifts stay 0, as they do on balanced data.
  double posterior_change(const arma::vec& mu_old, const arma::vec& precision_old) const {
    const arma::vec step = post_.mu - mu_old;
    const double* u = Q_.memptr();
    double mean_change = 0.0;
    for (arma::uword k = 0; k < p_; ++k) {
      double y = 0.0;
      for (arma::uword l = k; l < p_; ++l) y += u[k + l * p_] * step[l];
      mean_change += y * y;
    }
    double precision_change = 0.0;
    for (arma::uword j = 0; j < p_; ++j) {
      precision_change = std::max(precision_change, std::fabs(Q_diagonal_[j] - precision_old[j]) /
                                                        Q_diagonal_[j]);
    }
    return std::max(std::sqrt(mean_change), precision_change);
  }

  // Factors Q_ in place and reads the posterior from it.
  void rebuild() {
    if (control_.check_interrupt) control_.check_interrupt();
    Q_diagonal_ = Q_.diag();
    cholesky_upper(Q_, threads_.pool, control_.check_interrupt);
    read_factor(Q_, h_, post_);
  }

  // Sigma = W'W with W = U^{-T}: the columns of W are the substitutions of the rows of the
  // identity (whose means with mu go unused), and as W is lower triangular, element (i, j) of
  // W'W with i <= j needs the rows from j on only.
  arma::mat covariance() {
    const arma::uword tile = blocks::tile_rows();
    arma::mat V(p_, p_, arma::fill::eye), W(p_, p_);
    substitute_unit_rows(V, [&](Workspace& ws, arma::uword r0, arma::uword rows) {
      for (arma::uword m = 0; m < rows; ++m) {
        const double* y = ws.tiles.data() + (m / tile) * p_ * tile + m % tile;
        double* col = W.colptr(r0 + m);
        for (arma::uword l = 0; l < p_; ++l) col[l] = y[l * tile];
      }
    });
    V.zeros();
    const arma::uword chunk = 24;  // a multiple of the panels' widths
    std::vector<std::vector<double>> packed(threads_.pool.size());
    const std::size_t chunks = (p_ + chunk - 1) / chunk;
    // The chunks on the right cost the most: they are handed out first, so that the threads
    // finish together.
    const WorkerPool::Task cross = [&](std::size_t k, unsigned thread) {
      const std::size_t c = chunks - 1 - k;
      const arma::uword begin = arma::uword(c) * chunk, end = std::min(p_, begin + chunk);
      const arma::uword rows = p_ - begin;
      std::vector<double>& left = packed[thread];
      const arma::uword left_size = blocks::packed_size(rows, end, blocks::panel_a());
      left.resize(left_size + blocks::packed_size(rows, end - begin, blocks::panel_b()));
      double* right = left.data() + left_size;
      blocks::pack_panels(W.memptr() + begin, p_, rows, 0, end, blocks::panel_a(),
                          left.data());
      blocks::pack_panels(W.memptr() + begin, p_, rows, begin, end, blocks::panel_b(),
                          right);
      blocks::cross_packed(left.data(), 0, right, begin, rows, 0, begin, end, 1.0, V.memptr(),
                           p_);
    };
    threads_.pool.run(chunks, cross, control_.check_interrupt);
    return arma::symmatu(V);
  }

  Gatherer& rows_;
  const SiteModel* prior_;  // the sites of the coefficients, or none
  const double v_;
  const EPControl& control_;
  const arma::uword n_, p_;
  Threads& threads_;
  const RowCoordinates* coordinates_;  // of the rows, or none: the rows are on delta
  Posterior row_post_;                 // the posterior on the rows' coordinates
  arma::vec prior_tau_, prior_nu_, prior_term_;
  arma::mat unit_rows_;  // the identity, whose rows the prior sites are on
  PartialSums sums_;
  arma::mat Q_;  // X'TX + I/v, then its factor
  arma::vec Q_diagonal_;  // the diagonal of Q_ before its factorisation
  arma::vec h_;
  double z_sites_ = 0.0;
  Posterior post_;
};

}  // namespace parallel_detail

// X is n x p (not modified, not copied); positive(i) is 0 for a negative outcome of row i and
// 1 otherwise, and positive empty when every outcome is positive. sites.update(i, cav_mean, cav_var) gives the undamped new parameters of site i;
// it is called from several threads at once when control.threads > 1. prior, when given,
// serves the sites of the coefficients, update(j, ...) for coefficient j. The rows are cut
// into consecutive blocks of block_rows rows (one block when empty), each block into groups
// by its number of rows, as the row blocks of a sharded fit are. With coordinates, the rows
// of X are on theta = M delta and the fit's m and V on delta.
template <class Sites>
EPResult parallel_ep(const arma::mat& X, const arma::vec& positive, const Sites& sites, double v,
                     const EPControl& control, const SiteModel* prior = nullptr,
                     const std::vector<arma::uword>& block_rows = {},
                     const parallel_detail::RowCoordinates* coordinates = nullptr) {
  // More threads than groups would find no rows to share.
  arma::uword most_groups = parallel_detail::groups_of(X.n_rows);
  if (!block_rows.empty()) {
    most_groups = 1;
    for (arma::uword rows : block_rows) {
      most_groups = std::max(most_groups, parallel_detail::groups_of(rows));
    }
  }
  parallel_detail::Threads threads(
      unsigned(std::min<arma::uword>(most_groups, std::max(1u, control.threads))), X.n_cols);
  const SiteModel row_sites = erase_sites(sites);
  parallel_detail::LocalGatherer rows(X, positive, row_sites, block_rows, threads,
                                      control.check_interrupt);
  parallel_detail::ParallelEP engine(X.n_rows, X.n_cols, rows, prior, v, control, threads,
                                     coordinates);
  return engine.fit();
}

// The same with one site model for every row: Site has
// `static SiteUpdate update(double cav_mean, double cav_var)`.
template <class Site>
EPResult parallel_ep(const arma::mat& X, const arma::vec& positive, double v,
                     const EPControl& control) {
  return parallel_ep(X, positive, PlainSites<Site>(), v, control);
}

}  // namespace tavrin

#endif
