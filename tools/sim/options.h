// adapter-sim's command-line options: the parser takes these and no others,
// and the usage (--help) has a line for each.
#pragma once

namespace sim {

struct Option {
    const char* name;
    const char* value;  // the value's name in the usage; nullptr for an option without one
};

inline constexpr Option kOptions[] = {
    {"--scenario", "FILE"},  {"--link", "PATH"},        {"--log", "FILE"},
    {"--fault", "FAULT"},    {"--exit-after", "SECONDS"}, {"--line-time", "SPEED|terminal"},
    {"--help", nullptr},     {"-h", nullptr},
};

}  // namespace sim
