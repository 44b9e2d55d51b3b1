/*
 * Ties data-source names to the members of a Reading: ds_names lists those of a kind, and ds_value
 * fetches one by name.
 */
#include "recorder/fields.h"

namespace recorder {

std::vector<std::string> ds_names(Kind kind) {
    switch (kind) {
    case Kind::DS18S20:
    case Kind::DS18B20: return {"temp"};
    case Kind::EnvBoard: return {"temp", "rlf", "rli", "rlq", "limit"};
    case Kind::PulseBoard: return {"energy", "wh", "cons", "limit"};
    case Kind::PulseInput: return {"energy", "wh"};
    case Kind::None: break;
    }
    return {};
}

double ds_value(const Reading& r, const std::string& ds) {
    // An unknown name also ends at the counter, so a new name in ds_names needs its own branch
    // here unless it means the counter.
    return ds == "temp"    ? r.temp
           : ds == "rlf"   ? r.rlf
           : ds == "rli"   ? r.rli
           : ds == "rlq"   ? r.rlq
           : ds == "limit" ? r.limit
           : ds == "cons"  ? r.cons
                           : r.wh;  // energy and wh: the counter
}

}  // namespace recorder
