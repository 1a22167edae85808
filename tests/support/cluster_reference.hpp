#pragma once
// The seed clustering written the plain way: every round regroups the seeds, recomputes
// every average link from the member lists and scans every pair of groups. Cubic, kept
// only to check the fast form against it. Similarities are summed as the same fixed-point
// integers the fast form uses, so both see bit-identical averages. Beyond 2,000 seeds pair
// similarities are computed where they are summed rather than tabled, so a few large
// must-linked groups stay cheap.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "speakers/diarizer.hpp"

namespace tq::testing {

inline std::vector<size_t> cluster_seeds_literal(const std::vector<std::vector<float>>& seeds,
                                                 const diarizer::PairSet& cannot, const diarizer::PairSet& must,
                                                 size_t cap, const diarizer::PairSet& hold, float threshold) {
  const size_t n = seeds.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  constexpr double kFixed = 16777216.0;
  auto compute = [&](size_t a, size_t b) -> int64_t {
    const float s = diarizer::cosine_sim(seeds[a], seeds[b]);
    return std::isfinite(s) ? std::llround(static_cast<double>(s) * kFixed) : 0;
  };
  const bool tabled = n <= 2000;
  std::vector<int64_t> S(tabled ? n * n : 0, 0);
  if (tabled)
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) S[i * n + j] = S[j * n + i] = compute(i, j);
  auto fixed_sim = [&](size_t a, size_t b) { return tabled ? S[a * n + b] : compute(a, b); };
  std::set<std::pair<size_t, size_t>> cl, hd;
  for (auto [a, b] : cannot) cl.insert({std::min(a, b), std::max(a, b)});
  for (auto [a, b] : hold) hd.insert({std::min(a, b), std::max(a, b)});
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](size_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  auto join = [&](size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  for (auto [a, b] : must)
    if (a < n && b < n) join(a, b);
  const double tau = threshold;
  bool forced = false;
  while (true) {
    std::map<size_t, std::vector<size_t>> groups;  // keyed by smallest member
    for (size_t i = 0; i < n; ++i) groups[find(i)].push_back(i);
    std::vector<std::vector<size_t>> g;
    for (auto& [k, v] : groups) g.push_back(v);
    const size_t d = g.size();
    if (d < 2 || (forced && d <= cap)) break;
    bool found = false;
    double best = 0;
    size_t ba = 0, bb = 0;
    for (size_t A = 0; A < d; ++A)
      for (size_t B = A + 1; B < d; ++B) {
        bool skip = false;
        int64_t sum = 0;
        for (size_t a : g[A])
          for (size_t b : g[B]) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            if (cl.count(key) || (forced && hd.count(key))) skip = true;
            sum += fixed_sim(a, b);
          }
        if (skip) continue;
        const double avg = static_cast<double>(sum) / kFixed / static_cast<double>(g[A].size() * g[B].size());
        if (forced && g[A].size() >= 5 && g[B].size() >= 5 && avg < 0.95 * tau) continue;
        if (!found || avg > best) {
          found = true;
          best = avg;
          ba = A;
          bb = B;
        }
      }
    if (!found) break;
    if (forced) {
      join(g[ba][0], g[bb][0]);
      continue;
    }
    if (best >= tau) {
      join(g[ba][0], g[bb][0]);
      continue;
    }
    if (d > cap) {
      forced = true;
      continue;
    }
    break;
  }
  std::vector<size_t> labels(n);
  std::map<size_t, size_t> label_of;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = label_of.try_emplace(find(i), label_of.size());
    labels[i] = it->second;
  }
  return labels;
}

}  // namespace tq::testing
