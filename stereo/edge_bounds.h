#pragma once
// Boundary strengths from the edges of the left image: depth edges mostly
// lie on colour edges, so messages across strong colour edges are weakened
// and a surface does not drag its disparity over its outline.
#include <vector>

#include "imaging/images.h"

namespace quillmar {

// Tuned on Tsukuba, Venus and Teddy. Full silencing (1) cut textured
// surfaces into pieces; 0.6 keeps some smoothing across every edge.
struct EdgeBoundOptions {
  float flat = 14.0f;      // colour steps up to this many grey levels count as flat: strength 0
  float strong = 32.0f;    // steps from this size on are strong edges: full strength
  float strongest = 0.6f;  // the strength of a strong edge
};

// One strength per pixel, row-major. A pixel's step is the largest
// difference of any channel to any of its 4-neighbours; the strength rises
// linearly from 0 at `flat` to `strongest` at `strong`. When more than 40 %
// of the pixels are strong edges, all strengths are scaled down, to 0 at
// 80 %: so many edges are texture, not outlines.
std::vector<float> edgeBounds(const ColourImage& image, const EdgeBoundOptions& options);
// The same into bounds, whose buffer is reused.
void edgeBounds(const ColourImage& image, const EdgeBoundOptions& options, std::vector<float>& bounds);

}  // namespace quillmar
