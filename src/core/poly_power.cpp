#include "core/poly_power.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/allocation_error.hpp"
#include "core/poly_text.hpp"

namespace libzor {

// What bounds the powers of one base. The ids of each key are split into a reducing part (Binary
// and Ising variables, whose powers fold back to degree 0 or 1) and a growing part (Integer and
// Real variables, whose powers add up).
struct PowerBaseShape {
  double terms = 0;
  double reducing_parts = 0;      // distinct reducing parts among the keys
  double growing_parts = 0;       // distinct growing parts among the keys
  uint64_t reducing_vars = 0;     // distinct Binary and Ising variables
  uint64_t max_reducing = 0;      // most reducing ids in one key
  uint64_t max_growing = 0;       // most growing ids in one key
  std::vector<double> exponents;  // each Integer and Real variable's highest power in one key
};

namespace {

// Counts past this are all "too many" for the limits here.
constexpr double kCap = 1e30;
// A stored term: its 24 bytes and its share of the term map's index.
constexpr double kTermBytes = 40;
// The work of a product, in nanoseconds on a current machine (a rough model): per pair of terms a
// fixed part, a heap key when the merged key passes the inline ids, and every id merged and hashed.
constexpr double kPairWork = 40;
constexpr double kHeapKeyWork = 250;
constexpr double kIdWork = 8;
// Keys of more ids than this keep them on the heap, 4 bytes each.
constexpr uint64_t kInlineIds = KeyIds::kInline;

PowerBaseShape Analyse(const Poly& p) {
  PowerBaseShape shape;
  shape.terms = double(p.size());
  if (!p.allocator()) {
    // Numbers alone: at most the constant term.
    shape.reducing_parts = shape.growing_parts = shape.terms;
    return shape;
  }
  const auto& records = p.allocator()->variables;
  boost::unordered_flat_set<uint64_t> reducing_parts;
  boost::unordered_flat_set<uint64_t> growing_parts;
  boost::unordered_flat_set<uint32_t> reducing_vars;
  boost::unordered_flat_map<uint32_t, uint64_t> exponents;
  std::vector<uint32_t> reducing;
  std::vector<uint32_t> growing;
  for (const auto& [key, c] : p.terms()) {
    reducing.clear();
    growing.clear();
    const auto& ids = key.ids();
    for (std::size_t i = 0; i < ids.size();) {
      std::size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      const VariableType type = records.type(ids[i]);
      if (type == VariableType::Binary || type == VariableType::Ising) {
        reducing.insert(reducing.end(), ids.begin() + i, ids.begin() + j);
        reducing_vars.insert(ids[i]);
      } else {
        growing.insert(growing.end(), ids.begin() + i, ids.begin() + j);
        uint64_t& e = exponents[ids[i]];
        e = std::max<uint64_t>(e, j - i);
      }
      i = j;
    }
    // Hashes stand for the parts (a collision would lower a bound by one).
    reducing_parts.insert(HashIds(reducing.data(), reducing.size()));
    growing_parts.insert(HashIds(growing.data(), growing.size()));
    shape.max_reducing = std::max<uint64_t>(shape.max_reducing, reducing.size());
    shape.max_growing = std::max<uint64_t>(shape.max_growing, growing.size());
  }
  shape.reducing_parts = double(reducing_parts.size());
  shape.growing_parts = double(growing_parts.size());
  shape.reducing_vars = reducing_vars.size();
  for (const auto& [id, e] : exponents) shape.exponents.push_back(double(e));
  return shape;
}

// C(m + k - 1, k): the multisets of k out of m, saturating at kCap.
double Multisets(double m, uint64_t k) {
  if (k == 0) return 1;
  if (m <= 1) return m;
  const double r = std::min(double(k), m - 1);
  const double top = m - 1 + double(k);
  double c = 1;
  for (double i = 1; i <= r; ++i) {
    c = c * (top - r + i) / i;
    if (c > kCap) return kCap;
  }
  return c;
}

// The sets of at most r of b variables, saturating at kCap.
double SubsetsUpTo(uint64_t b, uint64_t r) {
  r = std::min(r, b);
  double c = 1;
  double total = 1;
  for (uint64_t j = 1; j <= r; ++j) {
    c = c * double(b - j + 1) / double(j);
    total += c;
    if (total > kCap) return kCap;
  }
  return total;
}

// Upper bound of the terms of base ** k: every term is a product of k base terms (a multiset of
// them), and its key is a reducing part (a set of Binary/Ising variables) with a growing part (a
// vector of Integer/Real powers, each at most k times the base's highest).
double TermsBound(const PowerBaseShape& s, uint64_t k) {
  if (k <= 1) return k == 0 ? 1 : s.terms;
  const uint64_t most = k > UINT64_MAX / std::max<uint64_t>(s.max_reducing, 1) ? UINT64_MAX : k * s.max_reducing;
  const double reducing = std::min(SubsetsUpTo(s.reducing_vars, most), Multisets(s.reducing_parts, k));
  double vectors = 1;
  for (double e : s.exponents) {
    vectors = std::min(kCap, vectors * (double(k) * e + 1));
  }
  const double growing = std::min(Multisets(s.growing_parts, k), vectors);
  return std::min({Multisets(s.terms, k), reducing * growing, kCap});
}

// Upper bound of the ids of one key of base ** k, saturating.
uint64_t DegreeBound(const PowerBaseShape& s, uint64_t k) {
  using Wide = unsigned __int128;
  const Wide reducing = std::min<Wide>(s.reducing_vars, Wide{k} * s.max_reducing);
  const Wide degree = Wide{k} * s.max_growing + reducing;
  return degree > UINT64_MAX ? UINT64_MAX : uint64_t(degree);
}

double TermsBytes(double terms, uint64_t degree) {
  return terms * (kTermBytes + (degree > kInlineIds ? 4.0 * double(degree) : 0.0));
}

constexpr double kGiB = 1073741824.0;

// "x ** 5", "(x + y) ** 5", or the size of a base too long to print.
std::string Expression(const Poly& p, uint64_t n) {
  std::size_t ids = 0;
  for (const auto& [key, c] : p.terms()) ids += key.size();
  if (p.size() > 4 || ids > 8) {
    return fmt::format("(a polynomial of {} term{}) ** {}", p.size(), p.size() == 1 ? "" : "s", n);
  }
  std::string text = fmt::format("{}", p);
  if (text.find_first_of(" ^+-*/") != std::string::npos) text = "(" + text + ")";
  return fmt::format("{} ** {}", text, n);
}

// What a product's work is reckoned from: terms, and ids over all keys.
struct PowerSize {
  double terms = 0;
  double ids = 0;
};

PowerSize SizeOf(const Poly& p) {
  double ids = 0;
  for (const auto& [key, c] : p.terms()) ids += double(key.size());
  return {double(p.size()), ids};
}

double ProductWork(const PowerSize& a, const PowerSize& b) {
  const double pairs = a.terms * b.terms;
  const double ids = a.ids * b.terms + b.ids * a.terms;
  const double heap = pairs > 0 && ids > double(kInlineIds) * pairs ? pairs * kHeapKeyWork : 0;
  return pairs * kPairWork + heap + ids * kIdWork;
}

// One power by square-and-multiply. p^k is doubled by a square, or by k products with p when it
// has more than k times p's terms: squaring costs |p^k|^2 term products, k single products about
// k |p^k| |p|, and a power whose terms stop growing (Binary and Ising variables) is cheaper taken
// one factor at a time. The chain is first reckoned with every power at its bounds and refused at
// once when too costly; each product is charged again with its true sizes before it runs.
class Chain {
 public:
  Chain(const Poly& base, uint64_t n, PowerBaseShape shape)
      : base_(base), n_(n), shape_(std::move(shape)), base_size_(SizeOf(base)) {}

  void Plan() const {
    double work = 0;
    const auto bound = [this](uint64_t k, const PowerSize& a, const PowerSize& b) {
      const double terms = std::min(TermsBound(shape_, k), a.terms * b.terms);
      return PowerSize{terms, terms * double(DegreeBound(shape_, k))};
    };
    PowerSize size = base_size_;
    Walk([&size] { return size.terms; }, [&](uint64_t k, bool square) {
      const PowerSize& other = square ? size : base_size_;
      work += ProductWork(size, other);
      size = bound(k, size, other);
      return work <= kMaxPowerWork;
    });
    Refuse(work);
  }

  Poly Run() {
    Poly result = base_;
    Walk([&result] { return double(result.size()); }, [&](uint64_t k, bool square) {
      const PowerSize size = SizeOf(result);
      Charge(size, square ? size : base_size_, k);
      if (square) {
        result = result * result;
      } else {
        result *= base_;
      }
      return true;
    });
    return result;
  }

 private:
  // Calls step(k, square) for each product of the chain, k the power it makes, while it returns
  // true; terms() gives the terms of the power made so far.
  template <typename Terms, typename Step>
  void Walk(Terms&& terms, Step&& step) const {
    const double m = base_size_.terms;
    uint64_t k = 1;
    for (int bit = std::bit_width(n_) - 2; bit >= 0; --bit) {
      if (terms() <= double(k) * m) {
        if (!step(2 * k, true)) return;
      } else {
        for (uint64_t i = 1; i <= k; ++i) {
          if (!step(k + i, false)) return;
        }
      }
      k *= 2;
      if ((n_ >> bit) & 1) {
        if (!step(k + 1, false)) return;
        ++k;
      }
    }
  }

  // Refuses the product of powers of sizes a and b, which makes the power k, when past a limit.
  void Charge(const PowerSize& a, const PowerSize& b, uint64_t k) {
    work_ += ProductWork(a, b);
    Refuse(work_);
    const double bytes = TermsBytes(std::min(a.terms * b.terms, TermsBound(shape_, k)), DegreeBound(shape_, k));
    if (bytes > kMaxPowerBytes) {
      throw std::overflow_error(
          fmt::format("{} is too large: the power {} would take up to {:.3g} GiB, more than {:g} GiB",
                      Expression(base_, n_), k, bytes / kGiB, kMaxPowerBytes / kGiB));
    }
  }

  void Refuse(double work) const {
    if (work <= kMaxPowerWork) return;
    throw std::overflow_error(
        fmt::format("{} is too costly: its products would take about {:.3g} steps, more than {:.3g}",
                    Expression(base_, n_), work, kMaxPowerWork));
  }

  const Poly& base_;
  uint64_t n_;
  PowerBaseShape shape_;
  PowerSize base_size_;
  double work_ = 0;
};

}  // namespace

void PowerBudget::Add(const Poly& p) {
  if (exponent_ < 2 || p.IsConstant()) return;
  Add(p, Analyse(p));
}

void PowerBudget::Add(const Poly& p, const PowerBaseShape& shape) {
  ++bases_;
  const uint64_t degree = DegreeBound(shape, exponent_);
  if (degree > kMaxPowerDegree) {
    throw std::overflow_error(fmt::format("{} is too large: a term would hold up to {} variable factors, more than {}",
                                          Expression(p, exponent_), degree, kMaxPowerDegree));
  }
  bytes_ += TermsBytes(TermsBound(shape, exponent_), degree);
  if (bytes_ <= kMaxPowerBytes) return;
  if (bases_ == 1) {
    throw std::overflow_error(fmt::format("{} is too large: its terms would take up to {:.3g} GiB, more than {:g} GiB",
                                          Expression(p, exponent_), bytes_ / kGiB, kMaxPowerBytes / kGiB));
  }
  throw std::overflow_error(
      fmt::format("the powers ** {} of {} polynomials would take up to {:.3g} GiB, more than {:g} GiB", exponent_,
                  bases_, bytes_ / kGiB, kMaxPowerBytes / kGiB));
}

Poly PolyPow(const Poly& p, uint64_t n) {
  if (n == 0) return Poly(1.0);
  if (n == 1) return p;
  PowerBaseShape shape = Analyse(p);
  PowerBudget(n).Add(p, shape);
  Chain chain(p, n, std::move(shape));
  chain.Plan();
  try {
    return chain.Run();
  } catch (const AllocationError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationError(fmt::format("not enough memory to compute {}", Expression(p, n)));
  }
}

}  // namespace libzor
