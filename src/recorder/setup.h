// --check-setup: the daemon's side of the set-up, as its service user meets
// it. The daemon's unit (and its drop-ins) gives the user, the working
// directory and the command line; each check then says what the daemon
// would find, and how to mend it. Permissions are computed from the mode
// bits, the owners and the user's groups, never tried by this process, so
// the verdict is the same whoever runs the check.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recorder/settings.h"

namespace recorder {

// A user as a service runs as it: its ids and every group it holds.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;              // the primary group
    std::vector<gid_t> groups;  // all of them, the primary one included
};

// The account that a unit's User=, Group= and SupplementaryGroups= make:
// the user's groups from the group database (getgrouplist), the unit's
// further groups on top. An empty user is root, as in a unit without
// User=. False with err when a user or group does not exist.
bool service_account(const std::string& user, const std::string& group, const std::vector<std::string>& more,
                     Account& a, std::string& err);

// A path as stat() sees it, links followed.
struct Inode {
    bool exists = false;
    int error = 0;  // errno of stat() when it does not exist
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool terminal = false;  // a character device of the tty class, or a pseudo-terminal
};
using Lookup = std::function<Inode(const std::string& path)>;
Inode stat_inode(const std::string& path);

enum Access { kMayRead = 4, kMayWrite = 2, kMaySearch = 1 };

// Whether the account may have every access in `want` on the inode, as
// the kernel decides: the owner's bits for its owner, else the group's for
// a member of its group, else the others'. Root reads and writes anything
// and searches any directory.
bool may(const Account& a, const Inode& n, int want);

// "crw-rw---- root:dialout", for the messages.
std::string describe(const Inode& n);

// The daemon's unit as systemd puts it together from the unit file and its
// drop-ins: only what the checks need, of the [Service] section.
struct DaemonUnit {
    std::vector<std::string> files;  // the unit file and its drop-ins, in the order read
    std::string user, group;
    std::vector<std::string> supplementary;
    std::string working_dir;                               // "" when the unit sets none (the daemon then starts in /)
    std::string exec_start;                                // as written, its prefixes ("-", "@", ...) taken off
    std::vector<std::pair<std::string, std::string>> env;  // Environment=, in order
    std::vector<std::string> runtime_dirs;                 // RuntimeDirectory=, below /run
    bool private_tmp = false, protect_home = false;
};

// Takes one unit file's text into u; a drop-in's settings go on top of
// what is there (an empty ExecStart=, Environment=, ... clears the list).
void parse_unit(const std::string& text, DaemonUnit& u);

// Reads the unit `path` and its drop-ins path.d/*.conf. With an empty
// path: quillbrix.service from systemd's unit directories (the first
// found), with the drop-ins quillbrix.service.d/*.conf of all of them.
// False with err when there is no unit.
bool load_unit(const std::string& path, DaemonUnit& u, std::string& err);

// ExecStart= as systemd runs it: split into words, ${NAME} replaced by the
// variable's value, a word "$NAME" by its value's words.
std::vector<std::string> command_line(const DaemonUnit& u);

// What the daemon takes from its command line (program DEVICE OUTDIR
// [OPTIONWORD]), by the rules of its start-up.
struct DaemonArgs {
    std::string device, outdir;
    bool instance_check = true;  // writes quillbrix-tmp into the working directory
    bool debug = false;          // writes debug.txt there
    std::string config_name = "quillbrix-config.txt";
};
DaemonArgs daemon_args(const std::vector<std::string>& words);

struct Finding {
    enum Level { Ok, Warning, Error };
    Level level;
    std::string what;
    std::string fix;  // how to mend it; "" for none
};

// The serial device: there, a character device, the user may open it
// read-write. by_id: the names in /dev/serial/by-id, offered when it is
// not there.
std::vector<Finding> check_device(const Account& a, const DaemonUnit& u, const std::string& device,
                                  const std::vector<std::string>& by_id, const Lookup& look);

// The working directory and the configuration the daemon opens there
// read-write; the directory writable when the daemon writes into it. Also
// whether the recorder's daemon_config is the same file.
std::vector<Finding> check_working_dir(const Account& a, const DaemonUnit& u, const DaemonArgs& d, const Settings& s,
                                       const Lookup& look);

// The output directory: there (or made by systemd at the start), writable;
// whether the recorder's outdir is the same.
std::vector<Finding> check_outdir(const Account& a, const DaemonUnit& u, const std::string& outdir, const Settings& s,
                                  const Lookup& look);

// Device lines whose board model the daemon does not decode, or that are
// no sensor it decodes without one.
std::vector<Finding> check_models(const std::string& conf);

struct SetupOptions {
    std::string unit;  // the daemon's unit file; "" for the installed one
    std::string user;  // the user to check as; "" for the unit's
};

// Everything above, on standard output; the exit status: 1 when the
// daemon would fail, else 0.
int check_setup(const SetupOptions& o, const Settings& s);

}  // namespace recorder
