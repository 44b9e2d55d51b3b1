#include "config/lookup.h"

#include <cstdint>
#include <cstring>

#include "control/sys.h"
#include "output/files.h"

namespace {

constexpr int kEleLen = 100;     // characters of a str_ele token kept
constexpr int kNameOffset = 16;  // the name's ";" follows a 16-digit ID

// Bytes below 0x20 end a line; everything above, UTF-8 included, is text.
bool ctl(char c) { return static_cast<unsigned char>(c) < 0x20; }
// str_ele also ends its tokens at a blank.
bool tok_end(char c) { return static_cast<unsigned char>(c) <= 0x20; }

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

void name_lookup(Run& r, int p) {
    const char* id = r.id[p];
    char* name = r.idn[p];
    name[0] = 0;
    if (r.dbg) {
        tr("conf=");
        tr_text(r.conf);
        tr("n=%i,id=%s\n", p, id);
    }
    // An empty ID would match at the very start; it has no line of its own.
    const char* m = id[0] ? strstr(r.conf, id) : nullptr;
    if (!m) return;
    int mpos = static_cast<int>(m - r.conf);
    int q = mpos + kNameOffset;
    if (r.dbg) tr("mpos=%i,epos=%i,putchar:\n", q, q);

    // A key shorter than 16 characters can put q past the end of the text,
    // which counts as a line end.
    bool in_text = true;
    for (int k = mpos; k < q; ++k) {
        if (r.conf[k] == 0) {
            in_text = false;
            break;
        }
    }
    if (in_text && r.conf[q] == ';' && r.conf[q + 1] != ';' && !ctl(r.conf[q + 1])) {
        const char* b = r.conf + q + 1;
        int len = 0;
        while (b[len] != ';' && !ctl(b[len])) ++len;
        if (r.dbg) echo(b, len);
        char cand[kIdSize];
        int keep = len < kIdSize - 1 ? len : kIdSize - 1;
        memcpy(cand, b, static_cast<size_t>(keep));
        cand[keep] = 0;
        // The name becomes part of file names in the output directory.
        if (safe_name(cand)) {
            memcpy(name, cand, static_cast<size_t>(keep) + 1);
            tr("idn[%u]=%s\n", static_cast<unsigned>(p), name);
        }
    }
    if (r.dbg) {
        tr("\n");
        tr("name=%s\n", name);
    }
}

void board_lookup(Run& r) {
    r.sbm[0] = 0;
    const char* id = (r.idi >= 0 && r.idi < kTableSize) ? r.id[r.idi] : "";
    const char* m = id[0] ? strstr(r.conf, id) : nullptr;
    if (r.dbg) {
        // The addresses go out as plain ints; their difference is the
        // match's offset in the text.
        unsigned mi = static_cast<unsigned>(reinterpret_cast<intptr_t>(m));
        unsigned ci = static_cast<unsigned>(reinterpret_cast<intptr_t>(r.conf));
        tr("stack=");
        tr_text(r.conf);
        tr(",needle=%s,spop=%i,%d,%d\n", id, static_cast<int>(mi), static_cast<int>(ci), static_cast<int>(mi - ci));
    }
    if (!m) return;
    const int mpos = static_cast<int>(m - r.conf);
    if (r.dbg) tr("mpos=%i,epos=%i,putchar:\n", mpos, mpos);

    // The rest of the ID's line, remembering the last ";": the line's last
    // field names the board model. A "#" on the line withdraws the model.
    const char* t = r.conf;
    int s = mpos;
    int i = mpos;
    for (;; ++i) {
        if (ctl(t[i]) || t[i] == '#') {
            if (r.dbg) echo(t + mpos, i - mpos);
            return;
        }
        if (t[i] == ';') s = i;
        if (ctl(t[i + 1])) break;
    }
    if (r.dbg) {
        echo(t + mpos, i + 1 - mpos);
        tr("\n");
    }
    int len = i - s;
    if (len < 4 || strncmp(t + s + 1, "KX-", 3) != 0) return;
    // Models longer than the buffer are cut: the decoding compares only the
    // model's leading characters.
    if (len > kSbmSize - 1) len = kSbmSize - 1;
    memcpy(r.sbm, t + s + 1, static_cast<size_t>(len));
    r.sbm[len] = 0;
    if (r.dbg) {
        tr("mpos=%i,epos=%i,", s, i);
        tr_text(t + s);
        tr("\n");
        tr("sbm=%s:", r.sbm);
    }
}
