// The recorder's configuration file: every key, the defaults that follow
// from the step, and every error naming its line.
#include <gtest/gtest.h>

#include "errors.h"
#include "recorder/settings.h"
#include "testutil.h"

using namespace recorder;

namespace {

// The verbs as the message they give, "" when they succeed.
std::string parse_settings(const std::string& text, const std::string& file, Settings& s) {
    // The file argument is a name for the messages; the text comes in separately, so the tests can
    // pass "r.conf" without creating it.
    return error_of([&](std::string& err) { return recorder::parse_settings(text, file, s, err); });
}
std::string load_settings(const std::string& file, Settings& s) {
    return error_of([&](std::string& err) { return recorder::load_settings(file, s, err); });
}

TEST(Settings, EveryKeyTakenAndDefaultsFollowTheStep) {
    Settings s;
    // The layout varies on purpose: a comment, an empty line, "=" without blanks, blanks on both
    // ends of a line and a CRLF ending. heartbeat and stale_after are left out so that they have
    // to be derived.
    std::string text =
        "# the recorder\n"
        "\n"
        "outdir = /run/q/\n"
        "daemon_config=/etc/q/conf.txt\n"
        "  rrd_dir   =   /var/lib/r   \n"
        "www_dir = /run/r/www\r\n"
        "lock_file = /run/r/lock\n"
        "step = 10\n"
        "write_every = 600\n"
        "metrics_file = /var/lib/node/quill.prom\n"
        "health_mark_below = 97.5\n"
        "mqtt_host = broker.lan\n"
        "mqtt_port = 8883\n"
        "mqtt_tls_ca = /etc/ssl/ca.pem\n"
        "mqtt_username = rec\n"
        "mqtt_password_file = /etc/q/pw\n"
        "mqtt_node_id = board-2\n"
        "mqtt_base_topic = qb\n"
        "mqtt_discovery_prefix = ha\n";
    // The CA and password files named in the text are not created by this test, so parsing has to
    // succeed without reading them. Their check belongs to mqtt_settings_finish.
    ASSERT_EQ(parse_settings(text, "r.conf", s), "");
    EXPECT_EQ(s.outdir, "/run/q");  // without its final "/"
    EXPECT_EQ(s.daemon_config, "/etc/q/conf.txt");
    EXPECT_EQ(s.rrd_dir, "/var/lib/r");
    EXPECT_EQ(s.www_dir, "/run/r/www");
    EXPECT_EQ(s.lock_file, "/run/r/lock");
    EXPECT_EQ(s.step, 10);
    // Five steps: 5 * 10 = 50. With the default step of 60 the same rule gives 300.
    EXPECT_EQ(s.heartbeat, 50);
    // Three steps: 3 * 10 = 30, or 180 for a step of 60.
    EXPECT_EQ(s.stale_after, 30);
    EXPECT_EQ(s.write_every, 600);
    EXPECT_EQ(s.metrics_file, "/var/lib/node/quill.prom");
    // 97.5 has an exact binary form, so comparing doubles for equality is sound here.
    EXPECT_EQ(s.health_mark_below, 97.5);
    EXPECT_EQ(s.mqtt.host, "broker.lan");
    EXPECT_EQ(s.mqtt.port, 8883);
    EXPECT_EQ(s.mqtt.tls_ca, "/etc/ssl/ca.pem");
    EXPECT_EQ(s.mqtt.username, "rec");
    EXPECT_EQ(s.mqtt.password_file, "/etc/q/pw");
    EXPECT_EQ(s.mqtt.node_id, "board-2");
    EXPECT_EQ(s.mqtt.base_topic, "qb");
    EXPECT_EQ(s.mqtt.discovery_prefix, "ha");
}

TEST(Settings, EmptyFileGivesThePackagedLayout) {
    Settings s;
    // Empty text is valid input: no key is mandatory, and the values below are what a user gets
    // without setting anything.
    ASSERT_EQ(parse_settings("", "r.conf", s), "");
    EXPECT_EQ(s.outdir, "/run/quillbrix");
    EXPECT_EQ(s.daemon_config, "/etc/quillbrix/quillbrix-config.txt");
    EXPECT_EQ(s.rrd_dir, "/var/lib/quillbrix-rrd");
    EXPECT_EQ(s.lock_file, "/run/quillbrix-rrd/quillbrix-rrd.lock");
    EXPECT_EQ(s.step, 60);
    EXPECT_EQ(s.heartbeat, 300);
    EXPECT_EQ(s.stale_after, 180);
    EXPECT_EQ(s.write_every, 1800);
    EXPECT_EQ(s.metrics_file, "") << "metrics are off unless asked for";
    EXPECT_EQ(s.mqtt.port, 1883);
    EXPECT_EQ(s.mqtt.base_topic, "quillbrix");
}

TEST(Settings, ExampleFileParsesToTheDefaults) {
    // d is never parsed into. Comparing with it instead of with literals ties the example file to
    // the defaults in the code: changing one without the other fails here.
    Settings s, d;
    // QB_SOURCE_DIR has to be a string literal, because it is joined to the path by literal
    // concatenation.
    ASSERT_EQ(load_settings(QB_SOURCE_DIR "/examples/quillbrix-rrd.conf", s), "");
    EXPECT_EQ(s.outdir, d.outdir);
    EXPECT_EQ(s.daemon_config, d.daemon_config);
    EXPECT_EQ(s.rrd_dir, d.rrd_dir);
    EXPECT_EQ(s.www_dir, d.www_dir);
    EXPECT_EQ(s.lock_file, d.lock_file);
    EXPECT_EQ(s.step, d.step);
    EXPECT_EQ(s.heartbeat, d.heartbeat);
    EXPECT_EQ(s.stale_after, d.stale_after);
    EXPECT_EQ(s.write_every, d.write_every);
    EXPECT_EQ(s.metrics_file, d.metrics_file);
    EXPECT_EQ(s.health_mark_below, d.health_mark_below);
    EXPECT_EQ(s.mqtt.host, "");
}

TEST(Settings, AnEmptyMetricsFileIsOff) {
    Settings s;
    // An empty value is allowed for this key because it means off. For a path that is required,
    // such as rrd_dir, the same form gives "needs a value".
    ASSERT_EQ(parse_settings("metrics_file =\n", "r.conf", s), "");
    EXPECT_EQ(s.metrics_file, "");
}

TEST(Settings, GivenHeartbeatAndStalenessAreKept) {
    Settings s;
    // Derived from a step of 1 the two would be 5 and 3, so 7 and 4 can come only from the text.
    ASSERT_EQ(parse_settings("step = 1\nheartbeat = 7\nstale_after = 4\n", "r.conf", s), "");
    EXPECT_EQ(s.step, 1);
    EXPECT_EQ(s.heartbeat, 7);
    EXPECT_EQ(s.stale_after, 4);
}

struct BadCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // letters, digits and underscores.
    const char* name;
    const char* text;
    // Compared for equality, so a change of wording in the parser has to be made here too.
    const char* message;  // the whole message
};

class SettingsErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(SettingsErrors, NameTheLine) {
    Settings s;
    EXPECT_EQ(parse_settings(GetParam().text, "r.conf", s), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsErrors,
    ::testing::Values(
        BadCase{"unknown_key", "# x\nstep = 60\nstpe = 60\n", "r.conf:3: unknown key 'stpe' (did you mean 'step'?)"},
        BadCase{"unknown_key_far_from_all", "colour = red\n", "r.conf:1: unknown key 'colour'"},
        BadCase{"no_equals", "outdir /run/q\n", "r.conf:1: expected 'key = value', got 'outdir /run/q'"},
        BadCase{"no_key", " = 5\n", "r.conf:1: no key before '='"},
        BadCase{"empty_path", "\nrrd_dir =\n", "r.conf:2: rrd_dir needs a value"},
        BadCase{"unit_after_number", "step = 60s\n",
                "r.conf:1: step must be a whole number of seconds from 1 to 604800, not '60s'"},
        // A "#" right after the value is part of it; "=" then " #" leaves none.
        BadCase{"hash_without_blank", "write_every = 60# a minute\n",
                "r.conf:1: write_every must be a whole number of seconds from 1 to 604800, not '60# a minute'"},
        BadCase{"only_a_comment", "rrd_dir = # later\n", "r.conf:1: rrd_dir needs a value"},
        BadCase{"comment_right_after_equals", "rrd_dir =# later\n", "r.conf:1: rrd_dir needs a value"},
        BadCase{"zero", "stale_after = 0\n",
                "r.conf:1: stale_after must be a whole number of seconds from 1 to 604800, not '0'"},
        BadCase{"negative", "heartbeat = -5\n",
                "r.conf:1: heartbeat must be a whole number of seconds from 1 to 604800, not '-5'"},
        BadCase{"too_long", "write_every = 604801\n",
                "r.conf:1: write_every must be a whole number of seconds from 1 to 604800, not '604801'"},
        BadCase{"step_not_dividing_300", "step = 7\n",
                "r.conf:1: step must divide 300 seconds (1, 2, 5, 10, 15, 20, 30, 60, 100, 150 or 300, for example), "
                "not 7"},
        BadCase{"heartbeat_below_step", "heartbeat = 30\nstep = 60\n",
                "r.conf:2: heartbeat (30 s) must not be shorter than step (60 s)"},
        BadCase{"metrics_file_a_directory", "metrics_file = /var/lib/node/\n",
                "r.conf:1: metrics_file must name a file, not '/var/lib/node/'"},
        BadCase{"health_mark_above_100", "health_mark_below = 100.5\n",
                "r.conf:1: health_mark_below must be a percentage from 0 to 100, not '100.5'"},
        BadCase{"health_mark_with_unit", "health_mark_below = 99 %\n",
                "r.conf:1: health_mark_below must be a percentage from 0 to 100, not '99 %'"},
        BadCase{"twice", "outdir = /a\nstep = 5\noutdir = /b\n", "r.conf:3: 'outdir' given again (first on line 1)"},
        BadCase{"control_character", "outdir = /a\x01b\n", "r.conf:1: control character in the line"},
        BadCase{"mqtt_port_zero", "mqtt_port = 0\n", "r.conf:1: mqtt_port must be a port number from 1 to 65535, not '0'"},
        BadCase{"mqtt_port_high", "mqtt_port = 65536\n",
                "r.conf:1: mqtt_port must be a port number from 1 to 65535, not '65536'"},
        BadCase{"mqtt_port_word", "mqtt_port = mqtt\n",
                "r.conf:1: mqtt_port must be a port number from 1 to 65535, not 'mqtt'"},
        BadCase{"mqtt_unknown", "mqtt_hots = b\n", "r.conf:1: unknown key 'mqtt_hots' (did you mean 'mqtt_host'?)"},
        BadCase{"rrdcached_relative_socket", "rrdcached = unix:run/sock\n",
                "r.conf:1: rrdcached must be unix:/PATH or HOST:PORT (or empty, for off), not 'unix:run/sock'"},
        BadCase{"rrdcached_port_zero", "rrdcached = cache.lan:0\n",
                "r.conf:1: rrdcached must be unix:/PATH or HOST:PORT (or empty, for off), not 'cache.lan:0'"},
        BadCase{"rrdcached_odd_host", "rrdcached = ca che:42217\n",
                "r.conf:1: rrdcached must be unix:/PATH or HOST:PORT (or empty, for off), not 'ca che:42217'"},
        BadCase{"rrdcached_open_bracket", "rrdcached = [::1:42217\n",
                "r.conf:1: rrdcached must be unix:/PATH or HOST:PORT (or empty, for off), not '[::1:42217'"},
        BadCase{"mqtt_empty_topic", "mqtt_base_topic =\n",
                "r.conf:1: mqtt_base_topic must be a topic without '+', '#', empty levels or a leading '$', not ''"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return i.param.name; });

// A blank (or tab) and "#" after a value begin a comment; a "#" within the
// value stays, so a path or a user name may hold one.
struct CommentCase {
    const char* line;
    // A pointer to member, so that each row can name the string field its line should fill.
    std::string Settings::*field;
    const char* value;
};

TEST(Settings, CommentAfterAValue) {
    // In the first row the order of steps matters: the comment is cut, then the blanks, then the
    // final "/". Taking off the "/" before the comment would miss it, as the text does not end
    // there yet.
    const CommentCase cases[] = {
        {"outdir = /run/q/ # the daemon's", &Settings::outdir, "/run/q"},
        {"outdir = /srv/a#b", &Settings::outdir, "/srv/a#b"},
        {"outdir = /srv/a#b # and a comment", &Settings::outdir, "/srv/a#b"},
        {"daemon_config = /etc/q/conf.txt\t# tab before", &Settings::daemon_config, "/etc/q/conf.txt"},
        {"rrd_dir = /var/r ## twice", &Settings::rrd_dir, "/var/r"},
    };
    for (const CommentCase& c : cases) {
        Settings s;
        // The rows hold no line end, so it is added here. A failed ASSERT leaves the whole test,
        // and the rows after it are not tried.
        ASSERT_EQ(parse_settings(std::string(c.line) + "\n", "r.conf", s), "") << c.line;
        EXPECT_EQ(s.*(c.field), c.value) << c.line;
    }
    Settings s;
    // The number shows that the comment goes before the value is checked, since "60 # a minute" is
    // not a whole number. The user name has both kinds of "#": the one without a blank before it
    // stays, the other starts the comment.
    ASSERT_EQ(parse_settings("write_every = 60 # a minute\nmqtt_username = user#1 # hers\n", "r.conf", s), "");
    EXPECT_EQ(s.write_every, 60);
    EXPECT_EQ(s.mqtt.username, "user#1");
    // The blank before "#" is still there in the result; without_comment cuts but does not trim,
    // so a caller has to strip blanks afterwards.
    EXPECT_EQ(without_comment("a # b"), "a ");
    EXPECT_EQ(without_comment("a#b"), "a#b");
}

TEST(Settings, NearestKeyForAnUnknownOne) {
    // An empty second string means no suggestion. "stale" is long enough to be completed to
    // stale_after, while "www" gives nothing even though www_dir begins with it.
    const std::pair<const char*, const char*> cases[] = {
        {"stpe", "step"},            // two letters swapped
        {"steps", "step"},           // one too many
        {"OutDir", "outdir"},        // letter case
        {"daemon_conf", "daemon_config"},
        {"rrddir", "rrd_dir"},
        {"port", "mqtt_port"},       // an MQTT key without its "mqtt_"
        {"username", "mqtt_username"},
        {"mqtt_hostname", "mqtt_host"},  // a known key with more after it
        {"stale", "stale_after"},        // the beginning of one
        {"mqtt_hots", "mqtt_host"},
        {"www", ""},                 // too short to guess from
        {"colour", ""},
        {"x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_key(c.first), c.second) << c.first;
}

TEST(Settings, KeysGivenWithTheirLines) {
    Settings s;
    ASSERT_EQ(parse_settings("# c\nstep = 5\n\nmqtt_port = 1884 # the broker's\n", "r.conf", s), "");
    const std::map<std::string, int> want = {{"step", 2}, {"mqtt_port", 4}};
    EXPECT_EQ(s.given, want);
}

// The RRD daemon's address goes to librrd as it stands.
TEST(Settings, RrdcachedAddresses) {
    // Sockets with and without "unix:", hosts with and without a port, and IPv6 addresses in
    // brackets, which keep the colons of the address apart from the one before the port.
    for (const char* v : {"unix:/run/rrdcached.sock", "/run/rrdcached.sock", "cache.lan", "cache.lan:42217",
                          "10.0.0.7:42217", "[::1]:42217", "[fe80::1]"}) {
        Settings s;
        ASSERT_EQ(parse_settings(std::string("rrdcached = ") + v + "\n", "r.conf", s), "") << v;
        // Nothing is normalised: the prefix, the brackets and a port left out stay as they were
        // written.
        EXPECT_EQ(s.rrdcached, v);
    }
    Settings off;
    // Empty is accepted and means off, as the error message for a bad address says.
    ASSERT_EQ(parse_settings("rrdcached =\n", "r.conf", off), "");
    EXPECT_EQ(off.rrdcached, "");
}

TEST(Settings, FileErrors) {
    TempDir dir;
    Settings s;
    // No line number here, in contrast to the errors in the text, because the file could not be
    // opened at all.
    EXPECT_EQ(load_settings(dir.file("none.conf"), s), dir.file("none.conf") + ": No such file or directory");
    // The length of 22 is passed so that the string goes past the NUL; without it the file would
    // end after "out". The NUL stands in the second line, which the message has to name.
    write_text(dir.file("nul.conf"), std::string("step = 5\nout\0dir = /a\n", 22));
    EXPECT_EQ(load_settings(dir.file("nul.conf"), s), dir.file("nul.conf") + ":2: control character in the line");
    write_text(dir.file("good.conf"), "step = 5\n");
    // s has been through two failed loads by now, one of them from a file whose first line also
    // sets step. This load must still succeed, so a key seen in an earlier file may not count as
    // given twice.
    EXPECT_EQ(load_settings(dir.file("good.conf"), s), "");
    EXPECT_EQ(s.step, 5);
}

}  // namespace
