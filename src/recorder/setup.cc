/*
 * Checks whether the daemon's systemd unit, its account and the paths it is started with fit
 * together and fit the recorder's settings, and prints what it finds with a fix for each problem;
 * it applies none of them. check_setup drives it: load_unit merges the unit with its drop-ins,
 * service_account resolves the user, command_line and daemon_args work out what the daemon is
 * started with, and the check functions turn that into findings. Permissions are computed for the
 * daemon's account from owner, group and mode, not tried out, since the check may run as another
 * user. The path checks see the file system through the Lookup they are given, here stat_inode.
 */
#include "recorder/setup.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "devices/kind.h"
#include "recorder/daemon_conf.h"
#include "recorder/discovery.h"
#include "recorder/log.h"
#include "recorder/nearest.h"

namespace recorder {

namespace {

constexpr const char* kUnitName = "quillbrix.service";
// systemd's directories of system units, the strongest first.
const char* const kUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                                 "/usr/lib/systemd/system", "/lib/systemd/system"};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string strip_slash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "/a/b" gives "/a", "/a" gives "/", a bare name gives ".". "/" is its own parent, which is what
// ends the climb in closed_ancestor.
std::string parent_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Compares with the slash added, so that "/tmpfiles" is not taken to be below "/tmp"; dir must
// come without a trailing slash.
bool below(const std::string& path, const std::string& dir) {
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// False only when the file cannot be opened, so errno still tells load_unit why.
bool read_text(const std::string& path, std::string& text) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    fclose(f);
    return true;
}

// Words as systemd splits them: blanks between, "..." and '...' quote.
std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        std::string word;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            // Quotes may open in the middle of a word and are dropped: A="b c"d is the one word
            // "A=b cd". A quote that is not closed runs to the end, and a pair with nothing in it
            // gives an empty word.
            if (s[i] == '"' || s[i] == '\'') {
                char q = s[i++];
                while (i < s.size() && s[i] != q) word += s[i++];
                if (i < s.size()) ++i;
            } else if (s[i] == '\\' && i + 1 < s.size()) {
                word += s[i + 1];
                i += 2;
            } else {
                word += s[i++];
            }
        }
        w.push_back(word);
    }
    return w;
}

// Letter case does not count; what is not one of these words for no, nor empty, is a yes.
bool truth(const std::string& v) {
    std::string l;
    for (char c : v) l += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return !(l == "no" || l == "false" || l == "0" || l == "off" || l.empty());
}

// As in systemd, an empty assignment drops what was listed so far and any other adds to it. That
// is how a drop-in replaces a list instead of extending it.
void add_list(std::vector<std::string>& list, const std::string& value) {
    if (trim(value).empty()) {
        list.clear();
        return;
    }
    for (const std::string& w : words_of(value)) list.push_back(w);
}

// An ID without a name is shown as its number, as ls does.
std::string group_name(gid_t g) {
    struct group* gr = getgrgid(g);
    return gr ? gr->gr_name : std::to_string(g);
}

std::string user_name(uid_t u) {
    struct passwd* pw = getpwuid(u);
    return pw ? pw->pw_name : std::to_string(u);
}

bool in_groups(const Account& a, gid_t g) { return std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end(); }

std::string mode_letters(int want) {
    std::string l;
    if (want & kMayRead) l += 'r';
    if (want & kMayWrite) l += 'w';
    if (want & kMaySearch) l += 'x';
    return l;
}

// The fix that gives the account `want` on a path it may not have it on.
std::string fix_access(const Account& a, const std::string& path, const Inode& n, int want) {
    std::string chown = "chown " + a.name + ": " + path;
    // Once the account owns the path, only the owner's bits count for it. If they already hold
    // what is wanted, chown alone will do; a directory of mode 0555 that must be written into also
    // needs "chmod u+wx".
    if (((n.mode >> 6) & static_cast<unsigned>(want)) == static_cast<unsigned>(want)) return chown;
    return chown + " && chmod u+" + mode_letters(want) + " " + path;
}

// The first directory above `path` (the path's own ancestors, "/" first)
// the account may not enter; "" when it may enter them all.
std::string closed_ancestor(const Account& a, const std::string& path, const Lookup& look) {
    // A relative path has no ancestors that could be judged from here, so nothing is reported.
    if (path.empty() || path[0] != '/') return "";
    std::string dir = parent_of(path);
    std::vector<std::string> chain;
    for (;;) {
        // Collected from the innermost directory up to "/" and then walked backwards, so that the
        // outermost closed directory is named: until that one opens, those below it do not matter.
        chain.push_back(dir);
        if (dir == "/") break;
        dir = parent_of(dir);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Inode n = look(*it);
        // A directory that does not exist is passed over; the caller's own look at the path
        // reports it.
        if (n.exists && !may(a, n, kMaySearch)) return *it;
    }
    return "";
}

// The unit's sandbox hides some paths from the daemon: they are its own
// (PrivateTmp=) or not there (ProtectHome=).
std::string hidden_by_sandbox(const DaemonUnit& u, const std::string& path) {
    // Callers ask this before they look a path up: what this process finds under /tmp says nothing
    // about the daemon's private one.
    if (u.private_tmp && (below(path, "/tmp") || below(path, "/var/tmp")))
        return "the unit's PrivateTmp=yes gives the daemon a /tmp of its own: it does not see " + path +
               ", nor does any other program see what it writes there";
    if (u.protect_home && (below(path, "/home") || below(path, "/root") || below(path, "/run/user")))
        return "the unit's ProtectHome=yes hides " + path + " from the daemon";
    return "";
}

Finding ok(const std::string& what) { return {Finding::Ok, what, ""}; }
Finding warning(const std::string& what, const std::string& fix) { return {Finding::Warning, what, fix}; }
Finding error(const std::string& what, const std::string& fix) { return {Finding::Error, what, fix}; }

// The line of the text on which `key` first stands, counted from 1.
int line_of(const std::string& text, const std::string& key) {
    // 0 when the text does not hold the key, otherwise one more than the line ends before it.
    size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

}  // namespace

// An empty user means root, as in a unit without User=. A given group takes the place of the
// user's own primary group, as Group= does, and `more` adds to the groups the user database lists.
// On false, `a` may be filled in part.
bool service_account(const std::string& user, const std::string& group, const std::vector<std::string>& more,
                     Account& a, std::string& err) {
    a = Account();
    a.name = user.empty() ? "root" : user;
    struct passwd* pw = getpwnam(a.name.c_str());
    if (!pw) {
        err = "the user " + a.name + " does not exist";
        return false;
    }
    // Copied out at once: pw points to storage the library may use again for the next lookup.
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    if (!group.empty()) {
        struct group* gr = getgrnam(group.c_str());
        if (!gr) {
            err = "the group " + group + " does not exist";
            return false;
        }
        a.gid = gr->gr_gid;
    }
    // When the array is too small, getgrouplist returns -1 and sets n to the count it needs, so a
    // user in 100 groups takes a second round. Afterwards n is the number found, and the array is
    // cut to it.
    int n = 64;
    std::vector<gid_t> g(static_cast<size_t>(n));
    while (getgrouplist(a.name.c_str(), a.gid, g.data(), &n) < 0) g.resize(static_cast<size_t>(n));
    g.resize(static_cast<size_t>(n));
    a.groups = g;
    for (const std::string& m : more) {
        struct group* gr = getgrnam(m.c_str());
        if (!gr) {
            err = "the group " + m + " does not exist";
            return false;
        }
        if (!in_groups(a, gr->gr_gid)) a.groups.push_back(gr->gr_gid);
    }
    // Keeps the rule may() relies on: the primary group is among the groups, so that in_groups is
    // the only test needed.
    if (!in_groups(a, a.gid)) a.groups.push_back(a.gid);
    return true;
}

// Follows symbolic links, so a name in /dev/serial/by-id is judged by the device it points to. A
// failure is kept as its errno, for the callers' messages.
Inode stat_inode(const std::string& path) {
    Inode n;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        n.error = errno;
        return n;
    }
    n.exists = true;
    n.mode = st.st_mode;
    n.uid = st.st_uid;
    n.gid = st.st_gid;
    if (S_ISCHR(st.st_mode)) {
        // sysfs names the class of every device but the pseudo-terminals'
        // slaves (majors 136 to 143); without sysfs, any character device.
        const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        char link[PATH_MAX];
        const std::string at = "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min) + "/subsystem";
        ssize_t len = readlink(at.c_str(), link, sizeof link - 1);
        if (len > 0) {
            // readlink puts no terminator; the buffer was offered one byte short to leave room for
            // it.
            link[len] = 0;
            const char* base = strrchr(link, '/');
            // The last part of the link's target is the name of the class: a target that ends in
            // "/class/tty" is a terminal.
            n.terminal = strcmp(base ? base + 1 : link, "tty") == 0;
        } else {
            // Without a link the device is a terminal only by its major number, unless there is no
            // sysfs to ask at all. In that case the doubt goes in the device's favour.
            n.terminal = (maj >= 136 && maj <= 143) || access("/sys/dev/char", F_OK) != 0;
        }
    }
    return n;
}

// False for a path that does not exist. Each bit in `want` must be granted, so read and write
// together need both.
bool may(const Account& a, const Inode& n, int want) {
    if (!n.exists) return false;
    if (a.uid == 0) {
        // Root: anything but executing a file no one may execute.
        return !(want & kMaySearch) || S_ISDIR(n.mode) || (n.mode & 0111);
    }
    // Only one class of bits applies, the first that fits: owner, then group, then others. The
    // owner of a file with mode 0066 may therefore not read it, though everyone else may, and the
    // order of these tests must stay.
    unsigned bits = n.mode & 07;
    if (a.uid == n.uid)
        bits = (n.mode >> 6) & 07;
    else if (in_groups(a, n.gid))
        bits = (n.mode >> 3) & 07;
    return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

// The form ls -l uses, such as "drwxrwsr-x root:dialout".
std::string describe(const Inode& n) {
    char t = S_ISDIR(n.mode)    ? 'd'
             : S_ISCHR(n.mode)  ? 'c'
             : S_ISBLK(n.mode)  ? 'b'
             : S_ISFIFO(n.mode) ? 'p'
             : S_ISSOCK(n.mode) ? 's'
             : S_ISREG(n.mode)  ? '-'
                                : '?';
    std::string s(1, t);
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) s += (n.mode & (0400 >> i)) ? rwx[i] : '-';
    // s[0] is the type, so s[6] is the group's x and s[9] the others'. The special bit takes the
    // place of the x there, as a capital letter when the x itself is not set.
    if (n.mode & S_ISGID) s[6] = (n.mode & 0010) ? 's' : 'S';
    if (n.mode & S_ISVTX) s[9] = (n.mode & 0001) ? 't' : 'T';
    return s + " " + user_name(n.uid) + ":" + group_name(n.gid);
}

// Adds to what u already holds, so load_unit can call it for the unit and then for each drop-in:
// single values are replaced by the later file, lists grow. Keys not named here are passed over.
void parse_unit(const std::string& text, DaemonUnit& u) {
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        // A line, with its continuations ("\" at the end).
        std::string line;
        for (;;) {
            size_t nl = text.find('\n', pos);
            std::string part = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (!part.empty() && part.back() == '\r') part.pop_back();
            // The backslash becomes a blank, so the parts stay separate words. On the last line of
            // the text there is nothing to join, and the backslash stays.
            if (!part.empty() && part.back() == '\\' && pos < text.size()) {
                part.pop_back();
                line += part + " ";
                continue;
            }
            line += part;
            break;
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            section = t;
            continue;
        }
        // The same key may mean something else in another section. Lines before the first section
        // header are passed over too.
        if (section != "[Service]") continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (key == "User") {
            u.user = value;
        } else if (key == "Group") {
            u.group = value;
        } else if (key == "SupplementaryGroups") {
            add_list(u.supplementary, value);
        } else if (key == "WorkingDirectory") {
            // A leading "-" tells systemd to put up with a missing directory; it is no part of the
            // path.
            u.working_dir = !value.empty() && value[0] == '-' ? value.substr(1) : value;
        } else if (key == "ExecStart") {
            // These characters before the program's path are systemd's prefixes for how to run it,
            // not part of the command. An empty "ExecStart=", which a drop-in writes before its
            // own command, leaves exec_start empty.
            size_t b = value.find_first_not_of("-@:+!");
            u.exec_start = b == std::string::npos ? "" : value.substr(b);
        } else if (key == "Environment") {
            // An empty value forgets all variables set so far.
            if (value.empty()) u.env.clear();
            for (const std::string& w : words_of(value)) {
                size_t e = w.find('=');
                if (e == std::string::npos) continue;
                std::string name = w.substr(0, e);
                // A later assignment replaces an earlier one of the same name, so each name stands
                // in env once and command_line may take the first match.
                u.env.erase(
                    std::remove_if(u.env.begin(), u.env.end(),
                                   [&](const std::pair<std::string, std::string>& p) { return p.first == name; }),
                    u.env.end());
                u.env.emplace_back(name, w.substr(e + 1));
            }
        } else if (key == "RuntimeDirectory") {
            add_list(u.runtime_dirs, value);
        } else if (key == "PrivateTmp") {
            u.private_tmp = truth(value);
        } else if (key == "ProtectHome") {
            u.protect_home = truth(value);
        }
    }
}

// With a path given, only that file and the .d directory beside it count. Without one, the unit
// comes from the first of systemd's directories that has it, but drop-ins are gathered from all of
// them.
bool load_unit(const std::string& path, DaemonUnit& u, std::string& err) {
    u = DaemonUnit();
    std::string unit = path, text;
    std::vector<std::string> dropin_dirs;
    if (!unit.empty()) {
        dropin_dirs.push_back(unit + ".d");
    } else {
        for (const char* d : kUnitDirs) {
            // The order of kUnitDirs, the strongest first, carries over to dropin_dirs; the choice
            // between drop-ins of the same name depends on it.
            dropin_dirs.push_back(std::string(d) + "/" + kUnitName + ".d");
            if (unit.empty() && access((std::string(d) + "/" + kUnitName).c_str(), F_OK) == 0)
                unit = std::string(d) + "/" + kUnitName;
        }
        if (unit.empty()) {
            err = std::string("the daemon's unit ") + kUnitName + " is in none of " + kUnitDirs[0] + ", " +
                  kUnitDirs[1] + ", " + kUnitDirs[3] + ", " + kUnitDirs[4] + " (is the package installed?)";
            return false;
        }
    }
    if (!read_text(unit, text)) {
        err = unit + ": " + strerror(errno);
        return false;
    }
    u.files.push_back(unit);
    parse_unit(text, u);
    // The drop-ins by their names; of two with the same name, the one in
    // the stronger directory.
    std::set<std::string> names;
    std::vector<std::pair<std::string, std::string>> chosen;  // name, path
    for (const std::string& d : dropin_dirs) {
        DIR* dir = opendir(d.c_str());
        if (!dir) continue;
        while (dirent* e = readdir(dir)) {
            std::string n = e->d_name;
            // The name must be longer than ".conf" itself, which also keeps the compare from
            // starting before the name's beginning.
            if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".conf") != 0) continue;
            // insert succeeds only for the first file of a name, the one from the strongest
            // directory. A 10-device.conf in /etc thus hides one of the same name in /usr/lib.
            if (names.insert(n).second) chosen.emplace_back(n, d + "/" + n);
        }
        closedir(dir);
    }
    // The name alone decides the order, whatever the directory: 20-b.conf from /usr/lib is applied
    // after 10-a.conf from /etc and wins where both set the same value.
    std::sort(chosen.begin(), chosen.end());
    for (const auto& c : chosen) {
        if (!read_text(c.second, text)) continue;
        u.files.push_back(c.second);
        parse_unit(text, u);
    }
    return true;
}

// Splits the command first and fills in the variables afterwards, as systemd does, so the two ways
// to write a variable differ. With X set to "a b", the word $X becomes two words and ${X} stays
// one; when X is not set, $X gives no word at all and ${X} an empty one.
std::vector<std::string> command_line(const DaemonUnit& u) {
    auto value_of = [&](const std::string& name) -> std::string {
        for (const auto& e : u.env)
            if (e.first == name) return e.second;
        return "";
    };
    std::vector<std::string> out;
    for (const std::string& w : words_of(u.exec_start)) {
        // The whole rest of the word is taken as the variable's name.
        if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
            for (const std::string& x : words_of(value_of(w.substr(1)))) out.push_back(x);
            continue;
        }
        std::string r;
        for (size_t i = 0; i < w.size(); ++i) {
            // A "${" without its "}" is no variable and is copied character by character.
            size_t close = w[i] == '$' && i + 1 < w.size() && w[i + 1] == '{' ? w.find('}', i) : std::string::npos;
            if (close == std::string::npos) {
                r += w[i];
                continue;
            }
            r += value_of(w.substr(i + 2, close - i - 2));
            // Left on the closing brace; the loop's ++i steps past it.
            i = close;
        }
        out.push_back(r);
    }
    return out;
}

// The words are the program, the device, the output directory and a word of option letters. Words
// that are not there leave their members as DaemonArgs starts them.
DaemonArgs daemon_args(const std::vector<std::string>& words) {
    DaemonArgs d;
    if (words.size() > 1) d.device = words[1];
    if (words.size() > 2) d.outdir = words[2];
    if (words.size() <= 3) return d;
    const std::string& w = words[3];
    const bool guard = !w.empty() && w[0] == '-';
    // The single-instance check runs only when the fourth word starts with "-" and has no "m" in
    // it: "-d" turns on debug mode with the check, "-m3" does without the check and reads
    // quillbrix-config-3.txt.
    d.instance_check = guard && w.find('m') == std::string::npos;
    if (!guard) return d;
    d.debug = w.find('d') != std::string::npos;
    size_t m = w.find('m');
    if (m != std::string::npos && m + 1 < w.size() && isdigit(static_cast<unsigned char>(w[m + 1]))) {
        // Capped after every digit, so a long row of digits ends at INT_MAX, outside the range
        // below. For "m0" or "m65" the file name stays the default.
        long v = 0;
        for (size_t i = m + 1; i < w.size() && isdigit(static_cast<unsigned char>(w[i])); ++i)
            v = std::min<long>(v * 10 + (w[i] - '0'), INT_MAX);
        if (v >= 1 && v <= 64) d.config_name = "quillbrix-config-" + std::to_string(v) + ".txt";
    }
    return d;
}

// Stops at the first thing that makes the later questions pointless: no device, a hidden path,
// nothing there, not a terminal. Only a closed directory above it and the device's own mode can be
// reported together. by_id does nothing but help the operator pick a name.
std::vector<Finding> check_device(const Account& a, const DaemonUnit& u, const std::string& device,
                                  const std::vector<std::string>& by_id, const Lookup& look) {
    const std::string set_it =
        "systemctl edit quillbrix, and in the drop-in: [Service] and "
        "Environment=DEVICE=/dev/serial/by-id/...";
    if (device.empty()) return {error("the unit starts the daemon without a device", set_it)};
    std::string hidden = hidden_by_sandbox(u, device);
    if (!hidden.empty())
        return {error("device " + device + ": " + hidden,
                      "a device outside /tmp and /home (a simulator's link in /run/quillbrix-sim, for example)")};
    Inode n = look(device);
    if (!n.exists) {
        std::string fix = "plug the adapter in, or give the daemon its name: " + set_it;
        if (!by_id.empty()) {
            fix += "; there now:";
            for (const std::string& b : by_id) fix += " /dev/serial/by-id/" + b;
        }
        // A Lookup may say that a path does not exist without giving an errno; it then counts as
        // "No such file or directory".
        return {error("device " + device + ": " + strerror(n.error ? n.error : ENOENT), fix)};
    }
    if (!S_ISCHR(n.mode) || !n.terminal)
        return {error("device " + device + ": not a terminal (" + describe(n) + ")",
                      "DEVICE must be the adapter's serial device: " + set_it)};
    std::vector<Finding> f;
    std::string closed = closed_ancestor(a, device, look);
    if (!closed.empty())
        f.push_back(
            error(a.name + " may not enter " + closed + " (" + describe(look(closed)) + "), above device " + device,
                  "chmod o+x " + closed));
    if (may(a, n, kMayRead | kMayWrite)) {
        // With a closed directory above, the device's own mode is no reason to report it as ok.
        if (f.empty())
            f.push_back(
                ok("device " + device + ": a terminal " + a.name + " may open read-write (" + describe(n) + ")"));
        return f;
    }
    std::string what = "device " + device + ": " + a.name + " may not open it read-write (" + describe(n);
    std::string fix;
    const std::string restart = ", then systemctl restart quillbrix";
    // The cases follow the order of may(). For the device's owner only the owner's bits count, so
    // joining a group would not help.
    if (a.uid == n.uid) {
        what += ")";
        fix = "chmod u+rw " + device +
              ", or better a udev rule (99-quillbrix.rules in /usr/share/doc/quillbrix/examples)";
    } else if (((n.mode >> 3) & 6) == 6 && !in_groups(a, n.gid)) {
        // Joining the group is the fix only where the group's bits hold both read and write (6)
        // and the account is not in it yet.
        what += "; " + a.name + " is not in group " + group_name(n.gid) + ")";
        fix = "usermod -aG " + group_name(n.gid) + " " + a.name + restart;
    } else {
        what += ")";
        // The group's bits are too few, so membership as things stand would change nothing: the
        // device itself needs another group and mode.
        fix =
            "a udev rule that gives it GROUP=\"dialout\" and MODE=\"0660\" (99-quillbrix.rules in "
            "/usr/share/doc/quillbrix/examples)" +
            std::string(in_groups(a, n.gid) ? "" : ", and usermod -aG dialout " + a.name) + restart;
    }
    f.push_back(error(what, fix));
    return f;
}

std::vector<Finding> check_working_dir(const Account& a, const DaemonUnit& u, const DaemonArgs& d, const Settings& s,
                                       const Lookup& look) {
    const std::string conf_dir = parent_of(s.daemon_config);
    const std::string set_wd = "systemctl edit quillbrix, and in the drop-in: [Service] and WorkingDirectory=";
    // Without a directory there is nothing further to look at, so this and the next failures
    // return at once. From closed_ancestor on, findings are collected so that the operator sees
    // them together.
    if (u.working_dir.empty())
        return {
            error("the unit sets no WorkingDirectory: the daemon starts in / and finds no " + d.config_name + " there",
                  set_wd + conf_dir)};
    const std::string wd = strip_slash(u.working_dir);
    std::string hidden = hidden_by_sandbox(u, wd);
    if (!hidden.empty()) return {error("working directory " + wd + ": " + hidden, set_wd + conf_dir)};
    Inode dir = look(wd);
    if (!dir.exists)
        return {error("working directory " + wd + ": " + strerror(dir.error ? dir.error : ENOENT) +
                          " (systemd does not start the daemon)",
                      set_wd + "the directory of " + d.config_name + " (" + conf_dir + " in the recorder's view)")};
    if (!S_ISDIR(dir.mode)) return {error("working directory " + wd + ": not a directory", set_wd + conf_dir)};

    std::vector<Finding> f;
    std::string closed = closed_ancestor(a, wd, look);
    if (!closed.empty())
        f.push_back(
            error(a.name + " may not enter " + closed + ", above the working directory " + wd, "chmod o+x " + closed));
    // The single-instance check writes quillbrix-tmp, debug mode debug.txt.
    const bool writes = d.instance_check || d.debug;
    // Making a file in a directory takes search permission as well as write. A daemon that writes
    // nothing there only has to enter it.
    const int want = writes ? kMayWrite | kMaySearch : kMaySearch;
    if (!may(a, dir, want)) {
        // When both reasons apply, the single-instance check is the one named.
        std::string why = d.instance_check ? "the single-instance check writes quillbrix-tmp there"
                                           : "debug mode writes debug.txt there";
        f.push_back(error("working directory " + wd + ": " + a.name + " may not " + (writes ? "write into" : "enter") +
                              " it (" + describe(dir) + ")" + (writes ? "; " + why : ""),
                          fix_access(a, wd, dir, want)));
    }
    const std::string conf = wd + "/" + d.config_name;
    Inode c = look(conf);
    if (!c.exists) {
        // If the file the recorder is set to read exists in another directory, the likely fix is
        // to point the unit there; otherwise the file has to be put in place.
        f.push_back(error("the daemon's configuration " + conf + ": " + strerror(c.error ? c.error : ENOENT) +
                              " (the daemon ends at its start)",
                          conf_dir != wd && look(s.daemon_config).exists
                              ? set_wd + conf_dir
                              : "put the daemon's configuration there (ID;name lines, see quillbrix(8)), or " + set_wd +
                                    "the directory that holds it"));
    } else if (!S_ISREG(c.mode)) {
        f.push_back(error("the daemon's configuration " + conf + ": not a regular file (" + describe(c) + ")",
                          "make it a file"));
    } else if (!may(a, c, kMayRead | kMayWrite)) {
        f.push_back(error("the daemon's configuration " + conf + ": " + a.name +
                              " may not open it read-write, as the daemon does (" + describe(c) + ")",
                          fix_access(a, conf, c, kMayRead | kMayWrite)));
    }
    if (f.empty())
        f.push_back(ok("working directory " + wd + " and the configuration " + d.config_name + " there: " + a.name +
                       (writes ? " may write both" : " may read and write the configuration")));
    // Compared as text, so two names for the same file still differ. Only a warning, since the
    // daemon itself can run like that, and it may follow an ok from above.
    if (strip_slash(s.daemon_config) != conf)
        f.push_back(warning("the recorder reads daemon_config " + s.daemon_config + ", the daemon reads " + conf,
                            "daemon_config = " + conf + " in the recorder's configuration"));
    return f;
}

std::vector<Finding> check_outdir(const Account& a, const DaemonUnit& u, const std::string& outdir, const Settings& s,
                                  const Lookup& look) {
    if (outdir.empty())
        return {
            error("the unit starts the daemon without an output directory", "ExecStart= as the package's unit has it")};
    const std::string dir = strip_slash(outdir);
    std::vector<Finding> f;
    const std::string fix_dir =
        "an output directory outside /tmp and /home: the package's /run/quillbrix/ "
        "(RuntimeDirectory=quillbrix)";
    std::string hidden = hidden_by_sandbox(u, dir);
    if (!hidden.empty()) {
        f.push_back(error("output directory " + dir + ": " + hidden, fix_dir));
    } else {
        // RuntimeDirectory=quillbrix stands for /run/quillbrix. Only that very directory counts as
        // made by systemd; one below it goes through the ordinary checks.
        bool runtime = false;
        for (const std::string& r : u.runtime_dirs)
            if (dir == "/run/" + strip_slash(r)) runtime = true;
        Inode n = look(dir);
        // Neither its owner nor its mode is looked at, and its absence is no error, because it
        // need not exist while the daemon is stopped.
        if (runtime) {
            // systemd makes it at the start and gives it to the unit's user.
            f.push_back(ok("output directory " + dir + ": made by systemd for " + a.name +
                           " as the unit starts (RuntimeDirectory=)" + (n.exists ? "" : "; not there now")));
        } else if (!n.exists) {
            f.push_back(error("output directory " + dir + ": " + strerror(n.error ? n.error : ENOENT),
                              "install -d -o " + a.name + " -g " + group_name(a.gid) + " -m 2775 " + dir));
        } else if (!S_ISDIR(n.mode)) {
            f.push_back(error("output directory " + dir + ": not a directory (" + describe(n) + ")", fix_dir));
        } else {
            // Both findings can come up together, since each needs a fix of its own.
            std::string closed = closed_ancestor(a, dir, look);
            if (!closed.empty())
                f.push_back(error(a.name + " may not enter " + closed + ", above the output directory " + dir,
                                  "chmod o+x " + closed));
            if (!may(a, n, kMayWrite | kMaySearch))
                f.push_back(
                    error("output directory " + dir + ": " + a.name + " may not write into it (" + describe(n) + ")",
                          fix_access(a, dir, n, kMayWrite | kMaySearch)));
            if (f.empty()) f.push_back(ok("output directory " + dir + ": " + a.name + " may write into it"));
        }
    }
    // Reached for a hidden or missing directory as well, because the two settings can differ
    // whatever state the directory is in.
    if (strip_slash(s.outdir) != dir)
        f.push_back(warning("the recorder reads outdir " + s.outdir + ", the daemon writes into " + dir,
                            "outdir = " + dir + " in the recorder's configuration"));
    return f;
}

// Works on the text alone and asks learn() about each device line, the same question the recorder
// asks, so both agree on what a line means.
std::vector<Finding> check_models(const std::string& conf) {
    std::vector<std::string> models;
    std::string list;
    for (int i = 0; i < devices::kBoardModelCount; ++i) {
        models.push_back(devices::kBoardModels[i].model);
        list += (i ? ", " : "") + models.back();
    }
    std::vector<Finding> f;
    for (const std::string& id : device_line_ids(conf)) {
        Known k = learn(conf, id);
        if (k.dev.kind != Kind::None) continue;
        const std::string at = "line " + std::to_string(line_of(conf, id)) + ", " + id;
        // A model that is given but not known is probably misspelt, so the nearest known one is
        // suggested. With no model, the ID's first two characters, its family, have settled the
        // matter.
        if (!k.dev.model.empty()) {
            std::string near = nearest(k.dev.model, models);
            f.push_back(warning(
                at + ": board model " + k.dev.model + " is none the daemon decodes: it writes no value file for it",
                (near.empty() ? "" : "did you mean " + near + "? ") + "The models it decodes: " + list +
                    " (and models that begin with them)"));
        } else {
            f.push_back(warning(at + ": family " + id.substr(0, 2) +
                                    " is no sensor the daemon decodes without a board model: it writes no value "
                                    "file for it",
                                "a board's model at the end of its line: " + id + ";name;" + models[0]));
        }
    }
    if (f.empty()) f.push_back(ok("board models: every device line is one the daemon decodes"));
    return f;
}

// Returns the exit status: 1 as soon as there is one error, 0 when there are only warnings or
// none.
int check_setup(const SetupOptions& o, const Settings& s) {
    std::vector<Finding> all;
    auto show = [&](const std::vector<Finding>& f) {
        for (const Finding& x : f) {
            // Indexed by the finding's level, so the strings must stay in the order of the enum:
            // Ok, Warning, Error.
            static const char* const level[] = {"ok: ", "warning: ", "error: "};
            say(stdout, level[x.level] + x.what);
            if (!x.fix.empty()) say(stdout, "  fix: " + x.fix);
            all.push_back(x);
        }
    };
    DaemonUnit u;
    std::string err;
    if (!load_unit(o.unit, u, err)) {
        show({error(err, "--unit FILE names the daemon's unit")});
        // Without the unit neither the user nor the paths are known, so nothing else could be
        // checked.
        return 1;
    }
    std::string files;
    for (const std::string& f : u.files) files += (files.empty() ? "" : ", ") + f;
    say(stdout, "the daemon's unit: " + files);
    Account a;
    // A user named in the options takes the place of the unit's, and the unit's Group= and
    // SupplementaryGroups= are then left out as well: they were meant for the unit's own user.
    if (!service_account(o.user.empty() ? u.user : o.user, o.user.empty() ? u.group : "",
                         o.user.empty() ? u.supplementary : std::vector<std::string>(), a, err)) {
        const std::string who = o.user.empty() ? (u.user.empty() ? "root" : u.user) : o.user;
        show({error(err, "adduser --system --group --no-create-home " + who +
                             " (as the package's postinst does for quillbrix), or User= in the unit")});
        return 1;
    }
    std::string groups;
    for (gid_t g : a.groups) groups += (groups.empty() ? "" : ", ") + group_name(g);
    say(stdout, "the daemon's user: " + a.name + " (uid " + std::to_string(a.uid) + "), groups " + groups);
    std::vector<std::string> words = command_line(u);
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    say(stdout, "the daemon's command: " + line);
    DaemonArgs d = daemon_args(words);

    std::vector<std::string> by_id = file_names("/dev/serial/by-id");
    // Drops "." and ".." and other names that start with a dot; what remains is offered to the
    // operator as device names.
    by_id.erase(std::remove_if(by_id.begin(), by_id.end(), [](const std::string& n) { return n[0] == '.'; }),
                by_id.end());
    std::sort(by_id.begin(), by_id.end());
    // From here on each check runs whatever the ones before it found, so one run shows the
    // problems of all of them.
    show(check_device(a, u, d.device, by_id, stat_inode));
    show(check_working_dir(a, u, d, s, stat_inode));
    show(check_outdir(a, u, d.outdir, s, stat_inode));
    // The models of the configuration the daemon reads; the recorder's when
    // that one cannot be read.
    std::string conf;
    // Empty when the unit sets no working directory, which leads straight to the recorder's own
    // daemon_config.
    std::string daemon_file = u.working_dir.empty() ? "" : strip_slash(u.working_dir) + "/" + d.config_name;
    if (daemon_file.empty() || !read_daemon_config(daemon_file, conf, err)) {
        if (!read_daemon_config(s.daemon_config, conf, err)) conf.clear();
    }
    show(check_models(conf));

    int errors = 0, warnings = 0;
    // Each comparison adds 0 or 1, so findings that are ok count in neither sum.
    for (const Finding& x : all) errors += x.level == Finding::Error, warnings += x.level == Finding::Warning;
    if (errors + warnings == 0)
        say(stdout, "set-up ok");
    else
        say(stdout, "set-up: " + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
                        std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"));
    return errors ? 1 : 0;
}

}  // namespace recorder
