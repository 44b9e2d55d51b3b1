// The mqtt_* keys of the recorder's configuration and their final check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "errors.h"
#include "recorder/mqtt_settings.h"
#include "testutil.h"

using namespace recorder;

namespace {

// The verbs as the message they give, "" when they succeed.
std::string mqtt_setting(MqttSettings& s, const std::string& key, const std::string& value) {
    return error_of([&](std::string& err) { return recorder::mqtt_setting(s, key, value, err); });
}
std::string mqtt_settings_finish(MqttSettings& s) {
    return error_of([&](std::string& err) { return recorder::mqtt_settings_finish(s, err); });
}
std::string mqtt_read_password(const std::string& path, std::string& pw) {
    // The recorder:: prefix is needed: the arguments are plain strings, so argument-dependent
    // lookup does not reach that namespace, and an unqualified call would find this two-argument
    // wrapper and fail to compile.
    return error_of([&](std::string& err) { return recorder::mqtt_read_password(path, pw, err); });
}

// One assignment to a fresh MqttSettings. The stored text is compared after a refusal as well, so
// in those rows it is the default that has to survive the bad value.
struct KeyCase {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted; else a part of the message
    // Reads the affected field back as text, which lets one table cover both string and number
    // fields.
    std::function<std::string(const MqttSettings&)> field;
    const char* stored;
};

std::string host(const MqttSettings& s) { return s.host; }
// The suffix brings port_given into the comparison. An accepted 8883 reads "8883 given" and a
// refused 0 reads "1883", so a bad port may change neither the number nor the flag.
std::string port(const MqttSettings& s) { return std::to_string(s.port) + (s.port_given ? " given" : ""); }
std::string node(const MqttSettings& s) { return s.node_id; }
std::string base(const MqttSettings& s) { return s.base_topic; }
std::string prefix(const MqttSettings& s) { return s.discovery_prefix; }
std::string user(const MqttSettings& s) { return s.username; }
std::string interval(const MqttSettings& s) { return std::to_string(s.interval); }
// For the two keys that are refused by name, mqtt_password and mqtt_hots, which have no field to
// look at. The empty result matches their empty stored text.
std::string none(const MqttSettings&) { return ""; }

// Limits are tried on both sides: port 65535 and 65536, interval 3600 and 3601, and a node id of
// 65 characters where 64 are allowed. The twenty-digit port does not fit in 64 bits and must be
// refused, not wrapped into range. Literals such as "k\xC3\xBC" "che" are split because a hex
// escape takes in all hex digits that follow, and the "c" would become part of it.
const KeyCase kKeys[] = {
    {"mqtt_host", "broker.lan", nullptr, host, "broker.lan"},
    {"mqtt_host", "192.168.1.5", nullptr, host, "192.168.1.5"},
    {"mqtt_host", "fd00::5", nullptr, host, "fd00::5"},
    {"mqtt_host", "", nullptr, host, ""},  // MQTT off
    {"mqtt_host", "a b", "host name or address", host, ""},
    {"mqtt_host", "h;rm -rf", "host name or address", host, ""},
    {"mqtt_port", "8883", nullptr, port, "8883 given"},
    {"mqtt_port", "1", nullptr, port, "1 given"},
    {"mqtt_port", "65535", nullptr, port, "65535 given"},
    {"mqtt_port", "0", "1 to 65535", port, "1883"},
    {"mqtt_port", "65536", "1 to 65535", port, "1883"},
    {"mqtt_port", "-1", "1 to 65535", port, "1883"},
    {"mqtt_port", "18 83", "1 to 65535", port, "1883"},
    {"mqtt_port", "0x50", "1 to 65535", port, "1883"},
    {"mqtt_port", "", "1 to 65535", port, "1883"},
    {"mqtt_port", "99999999999999999999", "1 to 65535", port, "1883"},
    {"mqtt_node_id", "cellar-pi_2", nullptr, node, "cellar-pi_2"},
    {"mqtt_node_id", "", nullptr, node, ""},  // the host name, later
    {"mqtt_node_id", "a/b", "1 to 64 letters", node, ""},
    {"mqtt_node_id", "a+", "1 to 64 letters", node, ""},
    {"mqtt_node_id", "a#", "1 to 64 letters", node, ""},
    {"mqtt_node_id", "a b", "1 to 64 letters", node, ""},
    {"mqtt_node_id", "k\xC3\xBC" "che", "1 to 64 letters", node, ""},
    {"mqtt_node_id", "0123456789012345678901234567890123456789012345678901234567890123x", "1 to 64 letters", node, ""},
    {"mqtt_base_topic", "home/boards", nullptr, base, "home/boards"},
    {"mqtt_base_topic", "", "must be a topic", base, "quillbrix"},
    {"mqtt_base_topic", "home/+", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "home/#", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "home//boards", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "/home", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "home/", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "$SYS/x", "a topic", base, "quillbrix"},
    {"mqtt_base_topic", "a\xFF" "b", "a topic", base, "quillbrix"},
    {"mqtt_discovery_prefix", "ha", nullptr, prefix, "ha"},
    {"mqtt_discovery_prefix", "ha/#", "a topic", prefix, "homeassistant"},
    {"mqtt_username", "recorder", nullptr, user, "recorder"},
    {"mqtt_username", "a\tb", "must not hold control characters", user, ""},
    {"mqtt_interval", "10", nullptr, interval, "10"},
    {"mqtt_interval", "3600", nullptr, interval, "3600"},
    {"mqtt_interval", "0", "1 to 3600", interval, "1"},
    {"mqtt_interval", "3601", "1 to 3600", interval, "1"},
    {"mqtt_interval", "1.5", "1 to 3600", interval, "1"},
    {"mqtt_interval", "", "1 to 3600", interval, "1"},
    {"mqtt_password", "secret", "mqtt_password_file", none, ""},
    {"mqtt_hots", "x", "unknown key 'mqtt_hots'", none, ""},
};

TEST(MqttSettings, EveryKeyAndItsBadValues) {
    for (const KeyCase& c : kKeys) {
        // A new object for each row, so that a refused value is measured against the defaults and
        // not against what an earlier row stored.
        MqttSettings s;
        std::string e = mqtt_setting(s, c.key, c.value);
        SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
        if (c.error) {
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
            if (std::string(c.key) != "mqtt_password") {
                EXPECT_NE(e.find(c.key), std::string::npos) << e;
            }
        } else {
            EXPECT_EQ(e, "");
        }
        // Runs for accepted and refused values alike; this is the check that a refusal leaves the
        // field as it was.
        EXPECT_EQ(c.field(s), c.stored);
    }
}

TEST(MqttSettings, DefaultsAreThoseOfTheConfiguration) {
    MqttSettings s;
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.base_topic, "quillbrix");
    EXPECT_EQ(s.discovery_prefix, "homeassistant");
    EXPECT_EQ(s.interval, 1);
    // Off: nothing to check, nothing filled in.
    EXPECT_EQ(mqtt_settings_finish(s), "");
    EXPECT_EQ(s.node_id, "");
}

TEST(MqttSettings, NodeIdDefaultsToTheHostName) {
    MqttSettings s;
    ASSERT_EQ(mqtt_setting(s, "mqtt_host", "127.0.0.1"), "");
    ASSERT_EQ(mqtt_settings_finish(s), "");
    // One byte more than gethostname is told about, and all zero at the start, so the name is
    // terminated even if the call cuts it short without adding a NUL.
    char h[HOST_NAME_MAX + 1] = {};
    gethostname(h, sizeof h - 1);
    std::string want = h;
    // Just the first label is expected: "pi.lan" gives "pi". Without a dot, find returns npos and
    // substr keeps the whole name.
    EXPECT_EQ(s.node_id, want.substr(0, want.find('.')));
    // The derived name has to meet the same rule as one given by key.
    EXPECT_TRUE(mqtt_node_id_ok(s.node_id));
    EXPECT_EQ(s.port, 1883);

    // A node id that was given must come through the final check unchanged.
    MqttSettings t;
    mqtt_setting(t, "mqtt_host", "127.0.0.1");
    mqtt_setting(t, "mqtt_node_id", "kitchen-board");
    ASSERT_EQ(mqtt_settings_finish(t), "");
    EXPECT_EQ(t.node_id, "kitchen-board");
}

// The host is set because the final check does nothing while MQTT is off. The node id is set so
// that the results do not hang on the name of the machine running the tests.
struct Files : ::testing::Test {
    TempDir dir;
    MqttSettings s;
    void SetUp() override {
        mqtt_setting(s, "mqtt_host", "127.0.0.1");
        mqtt_setting(s, "mqtt_node_id", "n1");
    }
};

TEST_F(Files, TlsCaTurnsTheDefaultPortTo8883UnlessOneIsGiven) {
    // The file holds no more than an opening line and is still accepted, so the final check does
    // not depend on a complete certificate.
    write_text(dir.file("ca.crt"), "-----BEGIN CERTIFICATE-----\n");
    mqtt_setting(s, "mqtt_tls_ca", dir.file("ca.crt"));
    EXPECT_EQ(mqtt_settings_finish(s), "");
    EXPECT_EQ(s.port, 8883);

    MqttSettings t;
    mqtt_setting(t, "mqtt_host", "127.0.0.1");
    // The given port differs from both defaults, 1883 and 8883, so a replacement by either would
    // show.
    mqtt_setting(t, "mqtt_port", "18883");
    mqtt_setting(t, "mqtt_tls_ca", dir.file("ca.crt"));
    EXPECT_EQ(mqtt_settings_finish(t), "");
    EXPECT_EQ(t.port, 18883);
}

TEST_F(Files, MissingOrSpecialCaFileIsAnError) {
    mqtt_setting(s, "mqtt_tls_ca", dir.file("none.crt"));
    std::string e = mqtt_settings_finish(s);
    // The message is built from the key, the path and the system's error text, in that order.
    EXPECT_NE(e.find("mqtt_tls_ca " + dir.file("none.crt") + ": No such file"), std::string::npos) << e;
    // Setting the key again replaces the path. A directory exists, so this reaches the check of
    // the file type instead of the one for absence.
    mqtt_setting(s, "mqtt_tls_ca", dir.path);
    e = mqtt_settings_finish(s);
    EXPECT_NE(e.find("not a regular file"), std::string::npos) << e;
}

struct PwCase {
    const char* name;
    std::string content;  // nullptr-like: "\x01" means no file at all
    const char* error;    // nullptr: fine
    // nullptr in a row without an error means that the whole content is the password, as for the
    // 4096 bytes.
    const char* password;
};

TEST_F(Files, PasswordFile) {
    // A final LF or CRLF is dropped and later lines are ignored, but blanks belong to the
    // password. The row with the NUL passes its length of 6, since a string built from the bare
    // literal would end after "ab".
    const PwCase cases[] = {
        {"plain", "s3cret\n", nullptr, "s3cret"},
        {"no line end", "s3cret", nullptr, "s3cret"},
        {"crlf", "s3cret\r\n", nullptr, "s3cret"},
        {"first line only", "s3cret\nsecond\n", nullptr, "s3cret"},
        {"spaces kept", " pass word \n", nullptr, " pass word "},
        {"empty file", "", "the first line is empty", ""},
        {"empty line", "\nother\n", "the first line is empty", ""},
        {"nul", std::string("ab\0cd\n", 6), "a NUL byte", ""},
        {"too long", std::string(5000, 'x'), "longer than 4096", ""},
        {"4096 bytes", std::string(4096, 'y'), nullptr, nullptr},
    };
    for (const PwCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file("pw"), c.content);
        // Starts non-empty to prove that a failed read clears the output and does not leave an old
        // password in it.
        std::string pw = "stale";
        std::string e = mqtt_read_password(dir.file("pw"), pw);
        if (c.error) {
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
            EXPECT_EQ(pw, "");
        } else {
            EXPECT_EQ(e, "");
            EXPECT_EQ(pw, c.password ? std::string(c.password) : c.content);
        }
        // The password itself never stands in a message.
        if (c.content.size() > 2) {
            // Three leading bytes, such as "s3c", are enough to detect a leak. The size condition
            // keeps the empty file out: an empty substring is found at position 0 of any message,
            // and the check would fail.
            EXPECT_EQ(e.find(c.content.substr(0, 3)), std::string::npos) << e;
        }
    }
    std::string pw;
    EXPECT_NE(mqtt_read_password(dir.file("absent"), pw).find("No such file"), std::string::npos);
    EXPECT_NE(mqtt_read_password(dir.path, pw).find("not a regular file"), std::string::npos);
}

TEST_F(Files, PasswordFileIsCheckedAtTheEndAndNeedsAUserName) {
    write_text(dir.file("pw"), "hunter22\n");
    mqtt_setting(s, "mqtt_password_file", dir.file("pw"));
    std::string e = mqtt_settings_finish(s);
    // The file itself is readable and well formed here, so the lack of a user name is the sole
    // reason for the error.
    EXPECT_EQ(e, "mqtt_password_file needs mqtt_username");
    mqtt_setting(s, "mqtt_username", "rec");
    EXPECT_EQ(mqtt_settings_finish(s), "");
    // The settings hold the file name, never the password.
    EXPECT_EQ(s.password_file, dir.file("pw"));
    // The settings stay the same and just the file changes, so the final check has to read the
    // file anew on each call.
    write_text(dir.file("pw"), "");
    e = mqtt_settings_finish(s);
    EXPECT_NE(e.find("mqtt_password_file " + dir.file("pw") + ": the first line is empty"), std::string::npos) << e;
    if (geteuid() != 0) {  // root reads every file
        // Good content is put back first, so that the mode set next is the one possible cause of
        // the error.
        write_text(dir.file("pw"), "hunter22\n");
        chmod(dir.file("pw").c_str(), 0);
        e = mqtt_settings_finish(s);
        EXPECT_NE(e.find("Permission denied"), std::string::npos) << e;
    }
}

}  // namespace
