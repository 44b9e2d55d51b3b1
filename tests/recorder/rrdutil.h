// Reading RRD files back in tests, through librrd.
#pragma once
#include <rrd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

// Turns librrd's C results into standard containers, so tests never hold librrd memory. fetch()
// copies an archive's rows into a Fetched, whose at() and column() look them up by data-source
// name; info() gives a file's layout as text and last_values() its latest update. A failed call
// leaves ok false with a message, or an empty map.
struct Fetched {
    time_t start = 0, end = 0;
    unsigned long step = 0;
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;  // one per step from start + step
    bool ok = false;
    std::string error;
    // The column of a data source; rows without a value are NaN.
    std::vector<double> column(const std::string& ds) const {
        // An unknown name gives an empty vector, not a column of NaN.
        std::vector<double> c;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == ds)
                for (const auto& r : rows) c.push_back(r[i]);
        return c;
    }
    // The row that ends at time t (the step (t - step, t]).
    double at(const std::string& ds, time_t t) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == ds) {
                // With start 100 and step 5, t = 110 gives 10 / 5 - 1 = 1, the row (105, 110]. t
                // must be the end of a row, as the division drops a remainder; t = start gives -1
                // and so NaN.
                long k = (t - start) / static_cast<long>(step) - 1;
                if (k >= 0 && k < static_cast<long>(rows.size())) return rows[static_cast<size_t>(k)][i];
            }
        return NAN;
    }
};

inline Fetched fetch(const std::string& path, const char* cf, time_t start, time_t end, unsigned long step = 1) {
    Fetched f;
    f.start = start;
    f.end = end;
    f.step = step;
    unsigned long ds_cnt = 0;
    char** names = nullptr;
    rrd_value_t* data = nullptr;
    rrd_clear_error();
    // start, end and step go in as a request and come back as the archive's own, so index rows by
    // f.start and f.step.
    if (rrd_fetch_r(path.c_str(), cf, &f.start, &f.end, &f.step, &ds_cnt, &names, &data) != 0) {
        f.error = rrd_get_error();
        rrd_clear_error();
        return f;
    }
    for (unsigned long i = 0; i < ds_cnt; ++i) {
        f.names.push_back(names[i]);
        rrd_freemem(names[i]);
    }
    // The strings, their array and the data are separate allocations, each freed once copied.
    rrd_freemem(names);
    size_t rows = static_cast<size_t>((f.end - f.start) / static_cast<long>(f.step));
    for (size_t r = 0; r < rows; ++r) {
        std::vector<double> row;
        for (unsigned long i = 0; i < ds_cnt; ++i) row.push_back(data[r * ds_cnt + i]);
        f.rows.push_back(row);
    }
    rrd_freemem(data);
    f.ok = true;
    return f;
}

// rrd_info as key -> value text.
inline std::map<std::string, std::string> info(const std::string& path) {
    std::map<std::string, std::string> m;
    rrd_clear_error();
    rrd_info_t* in = rrd_info_r(path.c_str());
    for (rrd_info_t* i = in; i; i = i->next) {
        std::string v;
        switch (i->type) {
        // to_string prints six decimals: a bound of -55 becomes -55.000000.
        case RD_I_VAL: v = std::isnan(i->value.u_val) ? "NaN" : std::to_string(i->value.u_val); break;
        case RD_I_CNT: v = std::to_string(i->value.u_cnt); break;
        case RD_I_STR: v = i->value.u_str; break;
        case RD_I_INT: v = std::to_string(i->value.u_int); break;
        default: break;
        }
        m[i->key] = v;
    }
    if (in) rrd_info_free(in);
    rrd_clear_error();
    return m;
}

// The last values given to the file, by data-source name, and its time.
inline std::map<std::string, std::string> last_values(const std::string& path, time_t* when = nullptr) {
    std::map<std::string, std::string> m;
    time_t t = 0;
    unsigned long n = 0;
    char** names = nullptr;
    char** values = nullptr;
    rrd_clear_error();
    if (rrd_lastupdate_r(path.c_str(), &t, &n, &names, &values) != 0) {
        rrd_clear_error();
        return m;
    }
    for (unsigned long i = 0; i < n; ++i) {
        // The text as last given to the file: for a DERIVE source the counter, not its rate.
        m[names[i]] = values[i];
        rrd_freemem(names[i]);
        rrd_freemem(values[i]);
    }
    rrd_freemem(names);
    rrd_freemem(values);
    // Reached only on success; after a failure *when keeps the caller's value.
    if (when) *when = t;
    return m;
}
