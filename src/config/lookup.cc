#include "config/lookup.h"

#include <cstdint>
#include <cstring>

#include "base/sys.h"

namespace {

constexpr int kEleLen = 100;     // characters of a str_ele token kept
constexpr int kNameOffset = 16;  // the name's ";" follows a 16-digit ID

// Bytes below 0x20 end a line; everything above, UTF-8 included, is text.
bool ctl(char c) { return static_cast<unsigned char>(c) < 0x20; }
// str_ele also ends its tokens at a blank.
bool tok_end(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// A configured name becomes part of file names in the output directory: a
// name holding "/" would lead outside it.
bool usable_name(const char* name) { return strchr(name, '/') == nullptr; }

// The name field cut to what the table holds; false when it is not usable.
bool take_name(const NameField& f, char* name) {
    char cand[kIdSize];
    int keep = f.len < kIdSize - 1 ? f.len : kIdSize - 1;
    memcpy(cand, f.text, static_cast<size_t>(keep));
    cand[keep] = 0;
    if (!usable_name(cand)) return false;
    memcpy(name, cand, static_cast<size_t>(keep) + 1);
    return true;
}

// Shared by all calls, zero at start: callers copy what they need.
char ele100[kEleLen + 1];

// The debug echo of a stretch of the text, in pieces that the trace's
// scratch buffer holds.
void echo(const char* s, int n) {
    while (n > 0) {
        int k = n < 4000 ? n : 4000;
        tr("%.*s", k, s);
        s += k;
        n -= k;
    }
}

}  // namespace

const char* str_ele(const char* text, const char* key, char sep, int n) {
    const char* m = strstr(text, key);
    if (!m) {
        ele100[0] = 0;
        return ele100;
    }
    const char* b = m;
    while (b > text && !tok_end(b[-1])) --b;
    const char* e = m;
    while (!tok_end(*e)) ++e;
    int len = static_cast<int>(e - b);
    if (len > kEleLen) len = kEleLen;
    memcpy(ele100, b, static_cast<size_t>(len));
    ele100[len] = 0;

    // Fields count from the token's start, so a key inside a token
    // ("x=S01;a") still has x=S01 as its field 0.
    int start = 0;
    for (int k = 0; k < n; ++k) {
        const char* s = static_cast<const char*>(memchr(ele100 + start, sep, static_cast<size_t>(len - start)));
        if (!s) return nullptr;
        start = static_cast<int>(s - ele100) + 1;
    }
    const char* s = static_cast<const char*>(memchr(ele100 + start, sep, static_cast<size_t>(len - start)));
    int end = s ? static_cast<int>(s - ele100) : len;
    if (end == start) return nullptr;
    memmove(ele100, ele100 + start, static_cast<size_t>(end - start));
    ele100[end - start] = 0;
    return ele100;
}

NameField name_field(const char* conf, const char* id) {
    NameField f = {false, 0, nullptr, 0};
    // An empty ID would match at the very start; it has no line of its own.
    const char* m = id[0] ? strstr(conf, id) : nullptr;
    if (!m) return f;
    f.found = true;
    int mpos = static_cast<int>(m - conf);
    int q = mpos + kNameOffset;
    f.pos = q;
    // A key shorter than 16 characters can put q past the end of the text,
    // which counts as a line end.
    for (int k = mpos; k < q; ++k)
        if (conf[k] == 0) return f;
    if (conf[q] == ';' && conf[q + 1] != ';' && !ctl(conf[q + 1])) {
        f.text = conf + q + 1;
        while (f.text[f.len] != ';' && !ctl(f.text[f.len])) ++f.len;
    }
    return f;
}

bool config_name(const char* conf, const char* id, char* name) {
    name[0] = 0;
    NameField f = name_field(conf, id);
    return f.text && take_name(f, name);
}

ModelField model_field(const char* conf, const char* id) {
    ModelField f = {nullptr, 0, 0, false, 0, 0};
    f.match = id[0] ? strstr(conf, id) : nullptr;
    if (!f.match) return f;
    f.pos = static_cast<int>(f.match - conf);

    // The rest of the ID's line, remembering the last ";": the line's last
    // field names the board model. A "#" on the line withdraws the model.
    const char* t = conf;
    int s = f.pos;
    int i = f.pos;
    for (;; ++i) {
        if (ctl(t[i]) || t[i] == '#') {
            f.end = i;
            f.sep = s;
            f.withdrawn = true;
            return f;
        }
        if (t[i] == ';') s = i;
        if (ctl(t[i + 1])) break;
    }
    f.end = i;
    f.sep = s;
    int len = i - s;
    if (len < 4 || strncmp(t + s + 1, "KX-", 3) != 0) return f;
    // Models longer than the buffer are cut: the decoding compares only the
    // model's leading characters.
    f.len = len > kSbmSize - 1 ? kSbmSize - 1 : len;
    return f;
}

bool config_model(const char* conf, const char* id, char* sbm) {
    sbm[0] = 0;
    ModelField f = model_field(conf, id);
    if (f.len == 0) return false;
    memcpy(sbm, conf + f.sep + 1, static_cast<size_t>(f.len));
    sbm[f.len] = 0;
    return true;
}

void name_lookup(Run& r, int p) {
    const char* id = r.id[p];
    char* name = r.idn[p];
    name[0] = 0;
    if (r.dbg) {
        tr("conf=");
        tr_text(r.conf);
        tr("n=%i,id=%s\n", p, id);
    }
    NameField f = name_field(r.conf, id);
    if (!f.found) return;
    if (r.dbg) tr("mpos=%i,epos=%i,putchar:\n", f.pos, f.pos);
    if (f.text) {
        if (r.dbg) echo(f.text, f.len);
        if (take_name(f, name)) tr("idn[%u]=%s\n", static_cast<unsigned>(p), name);
    }
    if (r.dbg) {
        tr("\n");
        tr("name=%s\n", name);
    }
}

void board_lookup(Run& r) {
    r.sbm[0] = 0;
    const char* id = (r.idi >= 0 && r.idi < kTableSize) ? r.id[r.idi] : "";
    ModelField f = model_field(r.conf, id);
    if (r.dbg) {
        // The addresses go out as plain ints; their difference is the
        // match's offset in the text.
        unsigned mi = static_cast<unsigned>(reinterpret_cast<intptr_t>(f.match));
        unsigned ci = static_cast<unsigned>(reinterpret_cast<intptr_t>(r.conf));
        tr("stack=");
        tr_text(r.conf);
        tr(",needle=%s,spop=%i,%d,%d\n", id, static_cast<int>(mi), static_cast<int>(ci), static_cast<int>(mi - ci));
    }
    if (!f.match) return;
    const char* t = r.conf;
    if (r.dbg) {
        tr("mpos=%i,epos=%i,putchar:\n", f.pos, f.pos);
        if (f.withdrawn) {
            echo(t + f.pos, f.end - f.pos);
        } else {
            echo(t + f.pos, f.end + 1 - f.pos);
            tr("\n");
        }
    }
    if (f.len == 0) return;
    memcpy(r.sbm, t + f.sep + 1, static_cast<size_t>(f.len));
    r.sbm[f.len] = 0;
    if (r.dbg) {
        tr("mpos=%i,epos=%i,", f.sep, f.end);
        tr_text(t + f.sep);
        tr("\n");
        tr("sbm=%s:", r.sbm);
    }
}
