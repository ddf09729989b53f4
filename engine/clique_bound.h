// An exact refutation for containment tests that backtracking cannot finish:
// a pattern holding k pairwise adjacent vertices cannot be contained in a
// query whose vertices take fewer than k colours with no edge inside a colour
// (the images of the k vertices would be pairwise adjacent, so pairwise of
// different colours). It decides, for example, a complete pattern against a
// complete multipartite query with fewer parts at once.
#pragma once

#include <cstdint>
#include <vector>

namespace ov {

// Colours of a greedy colouring (vertices by falling degree) of a graph given
// as neighbour lists: nbr[start[v]] .. nbr[start[v + 1] - 1]; self-loops and
// repeated neighbours are passed over. At least the size of any clique.
int32_t greedyColourCount(int32_t n, const std::vector<int32_t>& start,
                          const std::vector<int32_t>& nbr);

// Whether a clique of more than k vertices is found greedily among the
// vertices of a matching plan (its steps with their parent and back edges).
// Only vertices of degree k or more can be in one; when more than
// kMaxCliqueCandidates are, the answer is false (no search is made).
inline constexpr int32_t kMaxCliqueCandidates = 4096;
bool planHasCliqueAbove(const int32_t* planWords, int32_t k);

} // namespace ov
