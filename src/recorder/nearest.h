// "Did you mean ...": the known word nearest to a mistyped one.
#pragma once
#include <string>
#include <vector>

namespace recorder {

// Edits (insert, delete, replace, swap of two neighbours) from a to b.
size_t edit_distance(const std::string& a, const std::string& b);

// The word of `known` nearest to `word`, letter case aside: one within a
// letter or two of it (three in a long word), else one that begins with
// the other ("mqtt_hostname", "stale"), at least four letters long; "" when
// none is near enough to be meant.
std::string nearest(const std::string& word, const std::vector<std::string>& known);

}  // namespace recorder
