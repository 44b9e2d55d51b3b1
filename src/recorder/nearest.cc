/*
 * Finds the known word a typo most likely stands for, first by the smallest edit distance and, if
 * that is too large, by a shared beginning.
 */
#include "recorder/nearest.h"

#include <algorithm>
#include <cctype>

namespace recorder {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit, not two: for "hsot" and "host", d[3][3] becomes
            // d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string nearest(const std::string& word, const std::vector<std::string>& known) {
    const std::string w = lower(word);
    // Otherwise an empty word would match any one-letter known word, at distance 1.
    if (w.empty()) return "";
    std::string best;
    size_t best_d = std::string::npos;
    for (const std::string& k : known) {
        size_t d = edit_distance(w, lower(k));
        // The strict comparison lets the earlier word in the list win a tie.
        if (d < best_d) best_d = d, best = k;
    }
    const size_t allowed = w.size() < 4 ? 1 : w.size() < 8 ? 2 : 3;
    if (best_d <= allowed) return best;
    // "mqtt_hostname" is four edits from "mqtt_host", over the three allowed, but begins with it
    // and so matches here.
    for (const std::string& k : known) {
        const std::string l = lower(k);
        const std::string& shorter = w.size() < l.size() ? w : l;
        const std::string& longer = w.size() < l.size() ? l : w;
        if (shorter.size() >= 4 && longer.compare(0, shorter.size(), shorter) == 0) return k;
    }
    return "";
}

}  // namespace recorder
