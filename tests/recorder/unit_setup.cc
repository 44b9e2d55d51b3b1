// The set-up check's parts: who may open what by mode, owner and group; the
// daemon's unit put together from its file and drop-ins; the command line
// as the daemon reads it; and each check with its fix, on a made-up file
// system, so the verdicts do not depend on who runs the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "recorder/nearest.h"
#include "recorder/setup.h"
#include "testutil.h"

using namespace recorder;

namespace {

// Ids no real account of the test machine needs to have.
constexpr uid_t kDaemon = 2000000001, kOther = 2000000002;
// The daemon's account has kDaemonGroup in every case and kDialout only where a case lists it; it
// is never in kStaff, so that group stands for one it has no part in. The expected fixes spell
// groups as these numbers, such as 2000000102 in the usermod case.
constexpr gid_t kDaemonGroup = 2000000101, kDialout = 2000000102, kStaff = 2000000103;

// The list given replaces the default one, while gid stays kDaemonGroup. A case that adds a group
// must therefore name kDaemonGroup again, or the account's own group is gone from its list.
Account daemon_user(std::vector<gid_t> groups = {kDaemonGroup}) {
    Account a;
    a.name = "qbuser";
    a.uid = kDaemon;
    a.gid = kDaemonGroup;
    a.groups = groups;
    return a;
}

// Every character device made here counts as a terminal, since that flag comes from the type bits
// in the mode. So the mode needs its S_IF part as well as the permission bits.
Inode node(mode_t mode, uid_t uid, gid_t gid) {
    Inode n;
    n.exists = true;
    n.terminal = S_ISCHR(mode);
    n.mode = mode;
    n.uid = uid;
    n.gid = gid;
    return n;
}

// The wanted access is a mask of kMay bits, all of which must be granted for a yes. The root flag
// changes who asks, not the inode.
struct MayCase {
    const char* name;
    Inode n;
    int want;
    bool root;
    bool may;
};

TEST(SetupMay, ByTheOneClassThatApplies) {
    // Both bits are asked for at once, so half the access is a no. With 0640 and the group
    // kDaemonGroup, the account is not the owner but is a member, the group digit 4 gives reading
    // alone, and the answer is false.
    const int rw = kMayRead | kMayWrite;
    const MayCase cases[] = {
        {"owner_rw", node(S_IFCHR | 0600, kDaemon, kDialout), rw, false, true},
        // The owner's bits alone count for the owner, even when the group's allow more.
        {"owner_denied_though_group_may", node(S_IFCHR | 0060, kDaemon, kDaemonGroup), rw, false, false},
        {"group_member", node(S_IFCHR | 0660, kOther, kDaemonGroup), rw, false, true},
        {"group_read_only", node(S_IFCHR | 0640, kOther, kDaemonGroup), rw, false, false},
        {"not_in_group", node(S_IFCHR | 0660, kOther, kDialout), rw, false, false},
        // The others' bits do not help a member of the group.
        {"group_denied_though_others_may", node(S_IFREG | 0606, kOther, kDaemonGroup), rw, false, false},
        {"others", node(S_IFREG | 0666, kOther, kDialout), rw, false, true},
        {"dir_search_only", node(S_IFDIR | 0711, kOther, kStaff), kMaySearch, false, true},
        {"dir_no_write", node(S_IFDIR | 0755, kOther, kStaff), kMayWrite | kMaySearch, false, false},
        {"root_reads_and_writes_anything", node(S_IFREG | 0000, kOther, kStaff), rw, true, true},
        {"root_enters_any_dir", node(S_IFDIR | 0000, kOther, kStaff), kMaySearch, true, true},
    };
    for (const MayCase& c : cases) {
        Account a = daemon_user();
        // Only the uid changes; the groups stay those of the daemon's user. The inodes of the root
        // cases have mode 0000, so nothing but the uid can give the yes.
        if (c.root) a.uid = 0;
        EXPECT_EQ(may(a, c.n, c.want), c.may) << c.name;
    }
    EXPECT_FALSE(may(daemon_user(), Inode(), kMayRead)) << "nothing on a path that is not there";
}

// One DaemonUnit goes through three calls of parse_unit, each adding to what the ones before it
// left. The expectations after each call hold only in this order.
TEST(SetupUnit, DropInsGoOnTopOfTheUnit) {
    DaemonUnit u;
    parse_unit(
        "[Unit]\nUser=notthis\n[Service]\nUser=quillbrix\nGroup=quillbrix\n"
        "WorkingDirectory=/etc/quillbrix\nRuntimeDirectory=quillbrix\nPrivateTmp=yes\nProtectHome=yes\n"
        "Environment=DEVICE=/dev/serial/by-id/usb-X-if00\nEnvironment=OPTIONS=\n"
        "ExecStart=/usr/bin/quillbrix ${DEVICE} /run/quillbrix/ $OPTIONS\n"
        "# ExecStart=/commented/out\n",
        u);
    // The User= under [Unit] must not count, only the one under [Service].
    EXPECT_EQ(u.user, "quillbrix");
    EXPECT_EQ(u.working_dir, "/etc/quillbrix");
    EXPECT_EQ(u.runtime_dirs, std::vector<std::string>{"quillbrix"});
    EXPECT_TRUE(u.private_tmp);
    EXPECT_TRUE(u.protect_home);
    // OPTIONS is empty here, and a bare $OPTIONS with an empty value gives no word at all, hence
    // three words and not four.
    EXPECT_EQ(command_line(u),
              (std::vector<std::string>{"/usr/bin/quillbrix", "/dev/serial/by-id/usb-X-if00", "/run/quillbrix/"}));
    // As `systemctl edit` writes it: the device and an option word; a
    // continued line; quoted words.
    parse_unit(
        "[Service]\nEnvironment=\"DEVICE=/dev/tty USB0\" OPTIONS=-dm3\nSupplementaryGroups=dialout \\\n"
        "  staff\nWorkingDirectory=-/srv/q\nPrivateTmp=no\n",
        u);
    // The "-" before the path is a mark for systemd that the directory may be absent; it must not
    // end up in the path.
    EXPECT_EQ(u.working_dir, "/srv/q");
    EXPECT_FALSE(u.private_tmp);
    // The backslash joins the next line to this one, and its leading blanks only separate the two
    // groups.
    EXPECT_EQ(u.supplementary, (std::vector<std::string>{"dialout", "staff"}));
    // The quotes hold the blank inside DEVICE, and ${DEVICE} in braces stays one word, so
    // "/dev/tty USB0" is not split. ExecStart still comes from the first text, with the variables
    // of the second.
    EXPECT_EQ(command_line(u),
              (std::vector<std::string>{"/usr/bin/quillbrix", "/dev/tty USB0", "/run/quillbrix/", "-dm3"}));
    // An empty ExecStart= in a drop-in, then its own.
    parse_unit("[Service]\nExecStart=\nExecStart=-/opt/quillbrix ${DEVICE} /srv/out ${OPTIONS}\nEnvironment=\n", u);
    // The empty Environment= comes after ExecStart= and still empties both variables, so they are
    // filled in when the command line is asked for, not while parsing. In braces an empty variable
    // leaves an empty word, which makes four words here, unlike the bare $OPTIONS above.
    EXPECT_EQ(command_line(u), (std::vector<std::string>{"/opt/quillbrix", "", "/srv/out", ""}));
}

TEST(SetupUnit, LoadsTheFileAndItsDropInsInOrder) {
    TempDir dir;
    const std::string unit = dir.file("d.service");
    write_text(unit, "[Service]\nUser=a\nExecStart=/q ${DEVICE} /o/\nEnvironment=DEVICE=/dev/one\n");
    mkdir((unit + ".d").c_str(), 0755);
    // Written before 10-first.conf on purpose: the order must come from the names, not from when
    // the files were made.
    write_text(unit + ".d/20-second.conf", "[Service]\nEnvironment=DEVICE=/dev/two\n");
    write_text(unit + ".d/10-first.conf", "[Service]\nUser=b\nEnvironment=DEVICE=/dev/first\n");
    write_text(unit + ".d/ignored.txt", "[Service]\nUser=c\n");
    DaemonUnit u;
    std::string err;
    ASSERT_TRUE(load_unit(unit, u, err)) << err;
    // The .txt file is not in the list, and its User=c does not show in the user below, which is
    // the "b" of the first drop-in.
    EXPECT_EQ(u.files, (std::vector<std::string>{unit, unit + ".d/10-first.conf", unit + ".d/20-second.conf"}));
    EXPECT_EQ(u.user, "b");
    // DEVICE is set three times, to one, first and two; the drop-in read last wins.
    EXPECT_EQ(daemon_args(command_line(u)).device, "/dev/two");
    EXPECT_FALSE(load_unit(dir.file("none.service"), u, err));
    EXPECT_NE(err.find("none.service"), std::string::npos) << err;
}

// The words are the whole command line: program, device, output directory, then the option word if
// there is one.
struct ArgsCase {
    std::vector<std::string> words;
    bool instance_check, debug;
    const char* config_name;
};

TEST(SetupUnit, TheOptionWordAsTheDaemonReadsIt) {
    // In "-dm7" the d turns debugging on, the m turns the instance check off and the 7 picks
    // quillbrix-config-7.txt. The 65 of "-m65" is not taken as a number for the name, which stays
    // the plain one. No fourth word leaves the instance check on, but an empty fourth word turns
    // it off.
    const ArgsCase cases[] = {
        {{"q", "/dev/x", "/o/"}, true, false, "quillbrix-config.txt"},
        {{"q", "/dev/x", "/o/", "-d"}, true, true, "quillbrix-config.txt"},
        {{"q", "/dev/x", "/o/", "-m"}, false, false, "quillbrix-config.txt"},
        {{"q", "/dev/x", "/o/", "-dm7"}, false, true, "quillbrix-config-7.txt"},
        {{"q", "/dev/x", "/o/", "-m65"}, false, false, "quillbrix-config.txt"},
        {{"q", "/dev/x", "/o/", "d"}, false, false, "quillbrix-config.txt"},  // no "-": no option, no check
        {{"q", "/dev/x", "/o/", ""}, false, false, "quillbrix-config.txt"},   // an empty word is there
    };
    for (const ArgsCase& c : cases) {
        DaemonArgs d = daemon_args(c.words);
        // The first case has only three words, so the fourth may not be read without asking for
        // the size.
        const std::string word = c.words.size() > 3 ? c.words[3] : "(none)";
        EXPECT_EQ(d.device, "/dev/x");
        EXPECT_EQ(d.instance_check, c.instance_check) << word;
        EXPECT_EQ(d.debug, c.debug) << word;
        EXPECT_EQ(d.config_name, c.config_name) << word;
    }
}

// A made-up file system: path -> inode; "/" and the directories of the
// cases open to all.
struct Fs {
    // Paths are looked up exactly as spelled, without a trailing slash. The directories belong to
    // root with 0755, so the daemon's user may pass through them but not write in them.
    std::map<std::string, Inode> nodes = {{"/", node(S_IFDIR | 0755, 0, 0)},
                                          {"/dev", node(S_IFDIR | 0755, 0, 0)},
                                          {"/etc", node(S_IFDIR | 0755, 0, 0)},
                                          {"/run", node(S_IFDIR | 0755, 0, 0)},
                                          {"/srv", node(S_IFDIR | 0755, 0, 0)}};
    // The function returned keeps a pointer to this Fs and searches the map at each call. The Fs
    // must outlive it, and nodes changed between two checks are seen by the second. A path not in
    // the map answers with ENOENT, as stat would.
    Lookup look() const {
        return [this](const std::string& p) {
            auto it = nodes.find(p);
            if (it != nodes.end()) return it->second;
            Inode none;
            none.error = ENOENT;
            return none;
        };
    }
};

// What a check found: its levels in order, and the one fix asked for.
std::string levels(const std::vector<Finding>& f) {
    // Each level ends in a blank, so the expected strings do too: "ok warning " is two findings.
    // Comparing the whole string checks their number and order as well.
    std::string s;
    for (const Finding& x : f)
        s += x.level == Finding::Ok ? "ok " : x.level == Finding::Warning ? "warning " : "error ";
    return s;
}
std::string fixes(const std::vector<Finding>& f) {
    // Findings without a fix add nothing, and several fixes are joined by " | ". A test that
    // compares the whole string thus also checks that there is only one.
    std::string s;
    for (const Finding& x : f)
        if (!x.fix.empty()) s += (s.empty() ? "" : " | ") + x.fix;
    return s;
}

// Still a character device by its mode, but no terminal, as /dev/null is.
Inode not_tty(Inode n) {
    n.terminal = false;
    return n;
}

struct DeviceCase {
    const char* name;
    Inode dev;  // at /dev/ttyUSB0
    std::vector<gid_t> groups;
    const char* levels;
    const char* fix;  // a part of the fix
};

TEST(SetupDevice, EachFaultWithItsFix) {
    // The fix depends on what joining the device's group would gain. With 0660 and dialout,
    // membership is enough, so usermod is named. With 0600, or with 0640 for a member already, no
    // membership gives both reading and writing, so the mode must change through a udev rule.
    const DeviceCase cases[] = {
        {"in_dialout", node(S_IFCHR | 0660, 0, kDialout), {kDaemonGroup, kDialout}, "ok ", ""},
        {"not_in_dialout",
         node(S_IFCHR | 0660, 0, kDialout),
         {kDaemonGroup},
         "error ",
         "usermod -aG 2000000102 qbuser, then systemctl restart quillbrix"},
        {"root_only",
         node(S_IFCHR | 0600, 0, 0),
         {kDaemonGroup},
         "error ",
         "a udev rule that gives it GROUP=\"dialout\""},
        {"group_read_only", node(S_IFCHR | 0640, 0, kDialout), {kDaemonGroup, kDialout}, "error ", "a udev rule"},
        {"not_a_terminal", node(S_IFREG | 0666, 0, 0), {kDaemonGroup}, "error ", "DEVICE must be the adapter's"},
        {"not_a_terminal_device",
         not_tty(node(S_IFCHR | 0666, 0, 0)),
         {kDaemonGroup},
         "error ",
         "DEVICE must be the adapter's"},
        {"missing",
         Inode(),
         {kDaemonGroup},
         "error ",
         "Environment=DEVICE=/dev/serial/by-id/...; there now: "
         "/dev/serial/by-id/usb-FTDI_X-if00-port0"},
    };
    for (const DeviceCase& c : cases) {
        Fs fs;
        // The "missing" case leaves the path out of the map, so the check gets the ENOENT answer
        // of look() and not a bare Inode.
        if (c.dev.exists) fs.nodes["/dev/ttyUSB0"] = c.dev;
        // The names under /dev/serial/by-id are handed in, so the adapters of the test machine do
        // not matter; the "missing" case expects this one in its fix.
        std::vector<Finding> f =
            check_device(daemon_user(c.groups), DaemonUnit(), "/dev/ttyUSB0", {"usb-FTDI_X-if00-port0"}, fs.look());
        EXPECT_EQ(levels(f), c.levels) << c.name;
        // An empty expected fix is found in any string, so for the "ok " case only the levels
        // decide.
        EXPECT_NE(fixes(f).find(c.fix), std::string::npos) << c.name << ": " << fixes(f);
    }
    // A device where the unit's sandbox hides it, and a closed directory above it.
    DaemonUnit sandboxed;
    sandboxed.private_tmp = true;
    Fs fs;
    // Mode 0666 lets everyone use the device, so the error can come only from the private /tmp.
    fs.nodes["/tmp/sim/tty"] = node(S_IFCHR | 0666, 0, 0);
    EXPECT_EQ(levels(check_device(daemon_user(), sandboxed, "/tmp/sim/tty", {}, fs.look())), "error ");
    fs.nodes["/srv/sim"] = node(S_IFDIR | 0700, kOther, kStaff);
    fs.nodes["/srv/sim/tty"] = node(S_IFCHR | 0666, 0, 0);
    std::vector<Finding> f = check_device(daemon_user(), DaemonUnit(), "/srv/sim/tty", {}, fs.look());
    EXPECT_EQ(levels(f), "error ");
    // The device itself is open to all; the account falls under the others of /srv/sim, who have
    // no search bit with 0700. The fix must therefore name the directory.
    EXPECT_EQ(fixes(f), "chmod o+x /srv/sim");
}

// A default Inode stands for a path that does not exist, and a null option word for a command line
// of three words.
struct WorkCase {
    const char* name;
    const char* working_dir;
    Inode dir;   // at /etc/q
    Inode conf;  // at /etc/q/quillbrix-config.txt
    const char* option_word;
    const char* levels;
    const char* fix;
};

TEST(SetupWorkingDir, EachFaultWithItsFix) {
    // Root owns both, so the daemon's user gets its access through the group digits, 7 on the
    // directory and 6 on the file. The leading 2 makes new files take the directory's group.
    const Inode dir_ok = node(S_IFDIR | 02775, 0, kDaemonGroup), conf_ok = node(S_IFREG | 0664, 0, kDaemonGroup);
    // For the file with 0644, a new owner is enough, since the owner's digit is 6. With 0444 the
    // owner could still only read, so that fix goes on with chmod u+rw.
    const WorkCase cases[] = {
        {"as_the_package_makes_it", "/etc/q", dir_ok, conf_ok, nullptr, "ok ", ""},
        {"no_working_directory", "", dir_ok, conf_ok, nullptr, "error ", "WorkingDirectory=/etc/q"},
        {"missing_directory", "/etc/q", Inode(), Inode(), nullptr, "error ", "WorkingDirectory="},
        {"configuration_read_only", "/etc/q", dir_ok, node(S_IFREG | 0644, 0, kDaemonGroup), nullptr, "error ",
         "chown qbuser: /etc/q/quillbrix-config.txt"},
        {"configuration_owned_but_read_only", "/etc/q", dir_ok, node(S_IFREG | 0444, kDaemon, kStaff), nullptr,
         "error ", "chown qbuser: /etc/q/quillbrix-config.txt && chmod u+rw /etc/q/quillbrix-config.txt"},
        {"configuration_missing", "/etc/q", dir_ok, Inode(), nullptr, "error ", "put the daemon's configuration there"},
        {"directory_not_writable", "/etc/q", node(S_IFDIR | 0755, 0, 0), conf_ok, nullptr, "error ",
         "chown qbuser: /etc/q"},
        // With "m" the instance check does not run: the directory is only entered.
        {"not_writable_but_not_written", "/etc/q", node(S_IFDIR | 0755, 0, 0), conf_ok, "-m", "ok ", ""},
        {"debug_writes_there", "/etc/q", node(S_IFDIR | 0755, 0, 0), conf_ok, "-dm", "error ", "chown qbuser: /etc/q"},
    };
    for (const WorkCase& c : cases) {
        Fs fs;
        if (c.dir.exists) fs.nodes["/etc/q"] = c.dir;
        if (c.conf.exists) fs.nodes["/etc/q/quillbrix-config.txt"] = c.conf;
        DaemonUnit u;
        u.working_dir = c.working_dir;
        std::vector<std::string> words = {"q", "/dev/x", "/o/"};
        // Without the word the instance check stays on, which is why the 0755 directory of root is
        // an error there and fine with "-m".
        if (c.option_word) words.push_back(c.option_word);
        Settings s;
        s.daemon_config = "/etc/q/quillbrix-config.txt";
        std::vector<Finding> f = check_working_dir(daemon_user(), u, daemon_args(words), s, fs.look());
        EXPECT_EQ(levels(f), c.levels) << c.name;
        EXPECT_NE(fixes(f).find(c.fix), std::string::npos) << c.name << ": " << fixes(f);
    }
    // The recorder reading another file than the daemon.
    Fs fs;
    fs.nodes["/etc/q"] = dir_ok;
    fs.nodes["/etc/q/quillbrix-config-3.txt"] = conf_ok;
    DaemonUnit u;
    // The trailing slash must not be doubled when the file name is added: the fix below has
    // /etc/q/quillbrix-config-3.txt.
    u.working_dir = "/etc/q/";
    Settings s;
    s.daemon_config = "/etc/q/quillbrix-config.txt";
    std::vector<Finding> f = check_working_dir(daemon_user(), u, daemon_args({"q", "/d", "/o", "-m3"}), s, fs.look());
    // The daemon itself has all it needs, hence the "ok"; the warning is for the recorder, which
    // names the file without the "-3".
    EXPECT_EQ(levels(f), "ok warning ");
    EXPECT_EQ(fixes(f), "daemon_config = /etc/q/quillbrix-config-3.txt in the recorder's configuration");
}

TEST(SetupOutdir, EachFaultWithItsFix) {
    Settings s;
    // Differs from the directory given to the check only by the trailing slash, which must not
    // count as another directory. The settings, unit and file system are carried from step to step
    // below.
    s.outdir = "/srv/out";
    DaemonUnit u;
    Fs fs;
    // Not there; then the daemon's user's; then someone else's.
    EXPECT_EQ(fixes(check_outdir(daemon_user(), u, "/srv/out/", s, fs.look())),
              "install -d -o qbuser -g 2000000101 -m 2775 /srv/out");
    fs.nodes["/srv/out"] = node(S_IFDIR | 0755, kDaemon, kDaemonGroup);
    EXPECT_EQ(levels(check_outdir(daemon_user(), u, "/srv/out/", s, fs.look())), "ok ");
    // The account is now one of the others, whose 5 lacks the write bit.
    fs.nodes["/srv/out"] = node(S_IFDIR | 0755, kOther, kStaff);
    EXPECT_EQ(fixes(check_outdir(daemon_user(), u, "/srv/out/", s, fs.look())), "chown qbuser: /srv/out");
    // The unit's runtime directory is made for the user at every start.
    u.runtime_dirs = {"quillbrix"};
    // This path is never put into the file system, yet the verdict is "ok", because the unit's
    // runtime directory covers it.
    s.outdir = "/run/quillbrix";
    EXPECT_EQ(levels(check_outdir(daemon_user(), u, "/run/quillbrix/", s, fs.look())), "ok ");
    // A private /tmp, and a recorder that reads elsewhere.
    u.private_tmp = true;
    // Open to all, so the error comes from PrivateTmp alone. The recorder's outdir is still
    // /run/quillbrix from the step above, which brings the warning.
    fs.nodes["/tmp/out"] = node(S_IFDIR | 0777, 0, 0);
    std::vector<Finding> f = check_outdir(daemon_user(), u, "/tmp/out", s, fs.look());
    EXPECT_EQ(levels(f), "error warning ");
    EXPECT_NE(f[0].what.find("PrivateTmp=yes"), std::string::npos) << f[0].what;
    EXPECT_EQ(f[1].fix, "outdir = /tmp/out in the recorder's configuration");
}

TEST(SetupModels, ModelsTheDaemonDoesNotDecode) {
    const std::string conf =
        "10A1B2C3D4000008;cellar\n"
        "1D00000000000001;meter;KX-PC\n"
        "28AA00000000000B;climate;KX-ENV-2b\n"
        "1D00000000000002;odd;KX-EVN\n"
        "1D00000000000003;bare\n"
        "S01;heating;800\n";
    std::vector<Finding> f = check_models(conf);
    // Must stop the test when it fails, since f[0] and f[1] are used below.
    ASSERT_EQ(levels(f), "warning warning ");
    EXPECT_EQ(f[0].what,
              "line 4, 1D00000000000002: board model KX-EVN is none the daemon decodes: it writes no value "
              "file for it");
    // A search backwards from position 0 can match only at the start, so this asks whether the fix
    // begins with the text; more may follow it.
    EXPECT_EQ(f[0].fix.rfind("did you mean KX-ENV? The models it decodes: KX-PC, KX-CNT-2, KX-ENV, KX-H", 0), 0u)
        << f[0].fix;
    EXPECT_NE(f[1].what.find("line 5, 1D00000000000003: family 1D"), std::string::npos) << f[1].what;
    EXPECT_EQ(levels(check_models("10A1B2C3D4000008;cellar\n")), "ok ");
}

TEST(SetupAccount, TheUsersGroupsFromTheDatabase) {
    Account a;
    std::string err;
    ASSERT_TRUE(service_account("root", "", {}, a, err)) << err;
    EXPECT_EQ(a.uid, 0u);
    // The primary group must be in the list too, as it is in daemon_user().
    EXPECT_NE(std::find(a.groups.begin(), a.groups.end(), a.gid), a.groups.end());
    EXPECT_FALSE(service_account("no-such-user-here", "", {}, a, err));
    EXPECT_EQ(err, "the user no-such-user-here does not exist");
    // One unknown extra group fails the whole call, even for a user that exists.
    EXPECT_FALSE(service_account("root", "", {"no-such-group-here"}, a, err));
}

TEST(SetupDevice, TerminalsToldFromOtherCharacterDevices) {
    Pty pty;
    EXPECT_TRUE(stat_inode(pty.path).terminal) << pty.path;
    // A character device like the terminal above, so the file type alone is not enough to tell
    // them apart.
    EXPECT_FALSE(stat_inode("/dev/null").terminal);
    EXPECT_FALSE(stat_inode(QB_SOURCE_DIR).terminal);
    EXPECT_FALSE(stat_inode("/no/such/path").exists);
    EXPECT_EQ(stat_inode("/no/such/path").error, ENOENT);
}

TEST(Nearest, ASlipOrTheBeginning) {
    const std::vector<std::string> models = {"KX-PC", "KX-CNT-2", "KX-ENV", "KX-H"};
    // N and V are swapped, one slip away from KX-ENV.
    EXPECT_EQ(nearest("KX-EVN", models), "KX-ENV");
    EXPECT_EQ(nearest("kx-pc", models), "KX-PC");
    EXPECT_EQ(nearest("KX-CNT2", models), "KX-CNT-2");
    // Nothing in the list is close, and the answer is then an empty string, not the least bad
    // match.
    EXPECT_EQ(nearest("ZZ-TOP-9", models), "");
    // Two neighbouring letters swapped count as one step; with single-letter changes alone it
    // would be two.
    EXPECT_EQ(edit_distance("stpe", "step"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
}

}  // namespace
