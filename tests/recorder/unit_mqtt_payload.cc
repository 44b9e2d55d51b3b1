// Topics and payloads of the MQTT forwarding, without a broker.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "broker.h"
#include "testutil.h"
#include "recorder/mqtt_payload.h"

using namespace recorder;

namespace {

// Each input is checked twice: byte for byte against the expected text, then through parse_json,
// so an expectation that is itself no JSON fails as well. A byte that fits no valid sequence gives
// one U+FFFD (EF BF BD) of its own: the three bytes of ED A0 80 come out as three of them, and in
// C3 followed by "(" only the C3 is replaced while the bracket stays.
TEST(Json, StringsAreEscapedAndAlwaysValidUtf8) {
    struct Case {
        // Literals in the table are split before letters such as C, b or c because a \x escape
        // takes in all the hex digits that follow: "\xB0C" would be read as one escape, not as the
        // degree sign's last byte and a C.
        std::string in, out;
    } cases[] = {
        {"kitchen", "\"kitchen\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"\xC2\xB0" "C", "\"\xC2\xB0" "C\""},
        {"K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8C\xA1", "\"K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x8C\xA1\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                      // not UTF-8 at all
        {"a\xC3", "\"a\xEF\xBF\xBD\""},                             // cut off at the end
        {"\xC3(", "\"\xEF\xBF\xBD(\""},                              // continuation missing
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // overlong "/"
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
    };
    for (auto& c : cases) {
        EXPECT_EQ(json_string(c.in), c.out) << c.in;
        Json j;
        ASSERT_TRUE(parse_json(json_string(c.in), j)) << c.in;
        EXPECT_EQ(j.type, Json::String);
    }
    Json j;
    // The way back: what was escaped must parse to the same bytes. The \x01 needs no split here,
    // since y is no hex digit and ends the escape.
    ASSERT_TRUE(parse_json(json_string("x\"\\\n\x01y"), j));
    EXPECT_EQ(j.s, "x\"\\\n\x01y");
}

// What printf writes with so many places, trailing zeros dropped: the
// numbers of a state must read the same however they are written.
std::string printf_number(double v, int decimals) {
    // Room for the widest finite double: 309 digits before the point, a sign, the point and the
    // six places asked for at most. A smaller buffer would make snprintf cut the number, and the
    // reference itself would be wrong.
    char b[400];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    std::string t = b;
    // Zeros go only when there is a point. With no places, 100 prints as "100", and stripping it
    // would leave "1".
    if (t.find('.') != std::string::npos) {
        while (t.back() == '0') t.pop_back();
        // A whole number such as 25.000000 is down to "25." by now and loses the point too.
        if (t.back() == '.') t.pop_back();
    }
    // A small negative value rounds to a signed zero: -0.04 with one place prints "-0.0", is
    // stripped to "-0" and is expected as "0".
    return t == "-0" ? "0" : t;
}

// Compares json_number with printf over some 30,000 values at five precisions, so its rounding has
// to agree in the awkward cases too, not just for typical readings.
TEST(Json, NumbersReadAsPrintfWritesThem) {
    // Hand-picked values: exact ties in binary (2.5 with no places, 0.25 with one), decimals that
    // binary only approximates (0.15, 4.35), values next to a carry through all their digits
    // (9.9999995), and 1e20, which is past the range of a 64-bit integer.
    std::vector<double> values = {0.05, 0.15, 0.25, 2.5, -2.5, 0.5, 1.0 / 3, 2.0 / 3, 123456.0000005, 4.35,
                                  9.9999995, -9.9999995, 4398046.5111, 4398046511103.9, 1e13 + 0.5, 1e20};
    // Sixteenths are exact in binary, so they produce true ties: 0.0625 with three places lies
    // exactly between 0.062 and 0.063. The range is -125 to 125.
    for (int k = -2000; k <= 2000; ++k) values.push_back(k / 16.0);            // a sensor's sixteenths
    for (int k = -2000; k <= 2000; ++k) values.push_back(k / 1000.0 + 20);     // three places, as the daemon writes
    for (int k = 0; k <= 2000; ++k) values.push_back(k * 7591.37 / 3.0);       // powers
    // A fixed seed makes the sequence the same in every run, so a failure can be repeated. It must
    // not be zero: shifts and XORs of zero give zero for ever.
    unsigned long long seed = 88172645463325252ULL;
    for (int k = 0; k < 20000; ++k) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        // Numerator and divisor come from the same draw. The numerator is below 2e9 and the
        // divisor 1 to 977, never zero; taking off 1e6 makes some of the values negative.
        values.push_back(static_cast<double>(seed % 2000000000ULL) / static_cast<double>(1 + seed % 977) - 1e6);
    }
    // The first mismatch ends the test instead of flooding the log with thousands. The value is
    // printed in hexadecimal floating point, which shows its exact bits where a short decimal
    // could hide the digit that decides the rounding.
    for (double v : values)
        for (int decimals : {0, 1, 2, 3, 6})
            ASSERT_EQ(json_number(v, decimals), printf_number(v, decimals)) << std::hexfloat << v << " " << decimals;
}

// Fixed expectations that do not lean on printf: a negative zero loses its sign, also when
// rounding made it (-0.04 with one place), and NaN becomes null because JSON has no NaN.
TEST(Json, NumbersAndTimes) {
    struct Case {
        double v;
        int decimals;
        const char* out;
    } cases[] = {
        {21.5, 6, "21.5"},     {-10.125, 6, "-10.125"},  {25.000, 6, "25"},     {0.0625, 6, "0.0625"},
        {-0.0, 6, "0"},        {1e6, 6, "1000000"},      {4294967295.0, 6, "4294967295"},
        {1234.56, 1, "1234.6"}, {-0.04, 1, "0"},          {1000.0, 1, "1000"},   {NAN, 6, "null"},
    };
    for (auto& c : cases) EXPECT_EQ(json_number(c.v, c.decimals), c.out) << c.v;
    // 1e300 has 301 digits before the point, and its single decimal is a zero that is dropped.
    EXPECT_EQ(json_number(1e300, 1).size(), 301u) << "a huge value whole, not cut";
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00Z");
    // The fraction is cut off, not rounded: .7 of a second after 14:07:09 still reads 09.
    EXPECT_EQ(iso_time(1741183629.7), "2025-03-05T14:07:09Z");
}

// Power is the counter's difference in Wh times 3600 over the seconds between: 10 Wh in 36 s is
// 1000 W, 1 Wh in 3 s is 1200 W. A counter that went down gives none, whether it wrapped at 32
// bits or was reset, and neither does a time that stood still or went back.
TEST(Power, FromTwoCounterReadings) {
    struct Case {
        const char* name;
        double prev_wh, prev_t, wh, t;
        double want;  // NaN: none
    } cases[] = {
        {"step", 1000, 100, 1010, 136, 1000},
        {"unchanged", 1000, 100, 1000, 103, 0},
        {"one Wh in 3 s", 5, 10, 6, 13, 1200},
        {"no earlier reading", NAN, 0, 1000, 100, NAN},
        {"reading without counter", 1000, 100, NAN, 103, NAN},
        {"wrap", 4294967290.0, 100, 5, 103, NAN},
        {"reset", 123456, 100, 0, 103, NAN},
        {"same time", 1000, 100, 1001, 100, NAN},
        {"time back", 1000, 100, 1001, 90, NAN},
        {"gap too long", 1000, 100, 1100, 100 + 181, NAN},
        {"gap just right", 1000, 100, 1100, 100 + 180, 2000},
    };
    for (auto& c : cases) {
        // The last argument is the longest gap allowed, in seconds, and it is inclusive: 100 Wh
        // over 180 s still gives 2000 W, over 181 s nothing.
        double w = mqtt_power(c.prev_wh, c.prev_t, c.wh, c.t, 180);
        // NaN is equal to nothing, itself included, so "no power" needs a test of its own;
        // EXPECT_DOUBLE_EQ would fail even on the right answer.
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(w)) << c.name << ": " << w;
        else EXPECT_DOUBLE_EQ(w, c.want) << c.name;
    }
}

Device dev(const char* id, const char* name, Kind k, const char* model = "") {
    Device d;
    d.id = id;
    d.name = name;
    d.kind = k;
    d.model = model;
    return d;
}

// The sample bus of the end-to-end tests.
std::vector<Device> sample_bus() {
    // The order counts: tests pick devices by index ([1] the kitchen sensor, [3] the board with
    // levels, [4] and [5] the pulse inputs), and EveryKindOfTheSampleBus pairs the list with its
    // table of wanted fields by position. Append new devices at the end and extend that table with
    // them.
    return {dev("10A1B2C3D4000008", "cellar", Kind::DS18S20),
            dev("28FF3A017FFF0C10", "kitchen", Kind::DS18B20),
            dev("1D00000000000001", "meter", Kind::PulseBoard, "KX-PC"),
            dev("28AA00000000000B", "climate", Kind::EnvBoard, "KX-ENV"),
            dev("S01", "heating", Kind::PulseInput),
            dev("S02", "water", Kind::PulseInput)};
}

// The sample bus's S02 with another meter on it.
Device meter(Meter m) {
    // Only the meter changes; ID, name and kind stay those of the sixth device, so the energy,
    // water and gas variants share the ID S02.
    Device d = sample_bus()[5];
    d.meter = m;
    return d;
}

// Compares whole messages as text, so the order of the fields and the dropping of absent ones are
// pinned along with the values. Parsing the result afterwards guards against an expectation that
// is no JSON.
TEST(State, FieldsOfEveryKind) {
    const double t = 1741183629;
    // NaN in an argument means that the reading lacks this value. The arguments are positional:
    // temp, the three levels rlf, rli and rlq, then limit, wh and cons.
    auto reading = [&](double temp, double rlf, double rli, double rlq, double limit, double wh, double cons) {
        Reading r;
        r.time = t;
        r.temp = temp, r.rlf = rlf, r.rli = rli, r.rlq = rlq, r.limit = limit, r.wh = wh, r.cons = cons;
        return r;
    };
    const std::string time = "\"time\":\"2025-03-05T14:07:09Z\"";
    struct Case {
        Device d;
        Reading r;
        // The rate per hour in whatever the counter counts: watts for Wh, litres per hour for
        // water and gas. NaN leaves the power or flow field out.
        double power;
        std::string want;
    } cases[] = {
        {sample_bus()[0], reading(21.5, NAN, NAN, NAN, NAN, NAN, NAN), NAN, "{\"temp\":21.5," + time + "}"},
        {sample_bus()[1], reading(-10.125, NAN, NAN, NAN, NAN, NAN, NAN), NAN, "{\"temp\":-10.125," + time + "}"},
        {sample_bus()[2], reading(NAN, NAN, NAN, NAN, 0, 1000, 100), 1200,
         "{\"wh\":1000,\"cons\":100,\"limit\":0,\"power\":1200," + time + "}"},
        {sample_bus()[2], reading(NAN, NAN, NAN, NAN, 1, 4294967295.0, 65535), NAN,
         "{\"wh\":4294967295,\"cons\":65535,\"limit\":1," + time + "}"},
        {sample_bus()[3], reading(25, 45, 50, 60, 0, NAN, NAN), NAN,
         "{\"temp\":25,\"rlf\":45,\"rli\":50,\"rlq\":60,\"limit\":0," + time + "}"},
        // A board without a temperature source: the field is left out.
        {sample_bus()[3], reading(NAN, 45, 50, 60, 1, NAN, NAN), NAN,
         "{\"rlf\":45,\"rli\":50,\"rlq\":60,\"limit\":1," + time + "}"},
        {sample_bus()[4], reading(NAN, NAN, NAN, NAN, NAN, 153, NAN), 22.5, "{\"wh\":153,\"power\":22.5," + time + "}"},
        // A water meter counts litres; its flow of 90 L/h is 1.5 L/min.
        {meter(Meter::Water), reading(NAN, NAN, NAN, NAN, NAN, 456, NAN), 90, "{\"water\":456,\"flow\":1.5," + time + "}"},
        // A gas meter's litres in m³, 250 L/h as m³/h.
        {meter(Meter::Gas), reading(NAN, NAN, NAN, NAN, NAN, 12345, NAN), 250, "{\"gas\":12.345,\"flow\":0.25," + time + "}"},
        {meter(Meter::Gas), reading(NAN, NAN, NAN, NAN, NAN, 7, NAN), NAN, "{\"gas\":0.007," + time + "}"},
        // Fields of another kind do not leak into the message.
        {sample_bus()[1], reading(1, 2, 3, 4, 1, 6, 7), 8, "{\"temp\":1," + time + "}"},
        // Nothing to tell but the time: still an object a reader takes.
        {sample_bus()[4], reading(NAN, NAN, NAN, NAN, NAN, NAN, NAN), NAN, "{" + time + "}"},
    };
    for (auto& c : cases) {
        std::string got = mqtt_state_json(c.d, c.r, c.power);
        EXPECT_EQ(got, c.want) << c.d.name;
        Json j;
        EXPECT_TRUE(parse_json(got, j)) << got;
    }
}

// One expected discovery message. An empty string stands for a member the payload does not have,
// as a missing member reads as an empty string in the comparison.
struct FieldWant {
    const char* component;
    const char* key;
    const char* device_class;  // "" none
    const char* state_class;
    const char* unit;
};

// These tables are compared with the messages by position, so their rows must stand in the order
// in which mqtt_discovery sends the fields.
const std::vector<FieldWant> kTempWant = {{"sensor", "temp", "temperature", "measurement", "\xC2\xB0" "C"}};
const std::vector<FieldWant> kEnvWant = {{"sensor", "temp", "temperature", "measurement", "\xC2\xB0" "C"},
                                         {"sensor", "rlf", "", "measurement", "%"},
                                         {"sensor", "rli", "", "measurement", "%"},
                                         {"sensor", "rlq", "", "measurement", "%"},
                                         {"binary_sensor", "limit", "", "", ""}};
const std::vector<FieldWant> kCounterWant = {{"sensor", "wh", "energy", "total_increasing", "Wh"},
                                             {"sensor", "cons", "energy", "total_increasing", "Wh"},
                                             {"binary_sensor", "limit", "", "", ""},
                                             {"sensor", "power", "power", "measurement", "W"}};
// A pulse input has only the counter and the power derived from it; cons and limit belong to the
// counter board above.
const std::vector<FieldWant> kInputWant = {{"sensor", "wh", "energy", "total_increasing", "Wh"},
                                           {"sensor", "power", "power", "measurement", "W"}};

// Base topic and discovery prefix keep their defaults, which the tests spell out as "quillbrix"
// and "homeassistant". Nothing connects to the host set here.
MqttSettings node(const char* id) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.node_id = id;
    return s;
}

// Checks one device's discovery field by field; returns its unique_ids.
std::vector<std::string> check_discovery(const MqttSettings& s, const Device& d, const std::vector<FieldWant>& want) {
    SCOPED_TRACE(d.name);
    std::vector<MqttMessage> msgs = mqtt_discovery(s, d, 540);
    std::vector<std::string> ids;
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one. The loop below therefore stops at the shorter of the two lists, and a
    // wrong count is reported without reading past an end.
    EXPECT_EQ(msgs.size(), want.size());
    // A ROM ID is made of hex digits and so cannot begin with S. Only pulse inputs carry the node
    // in their object name: quillbrix_cellar-pi_S01, but quillbrix_28FF3A017FFF0C10 for a sensor,
    // whichever board it hangs on.
    const bool input = d.id[0] == 'S';
    const std::string object = input ? "quillbrix_" + s.node_id + "_" + d.id : "quillbrix_" + d.id;
    for (size_t i = 0; i < msgs.size() && i < want.size(); ++i) {
        const FieldWant& w = want[i];
        SCOPED_TRACE(w.key);
        EXPECT_EQ(msgs[i].topic, s.discovery_prefix + "/" + w.component + "/" + object + "/" + w.key + "/config");
        Json j;
        EXPECT_TRUE(parse_json(msgs[i].payload, j)) << msgs[i].payload;
        EXPECT_EQ(j["unique_id"].s, object + "_" + w.key);
        ids.push_back(j["unique_id"].s);
        EXPECT_EQ(j["state_topic"].s, s.base_topic + "/" + s.node_id + "/" + d.id + "/state");
        // Only the path into the state message is checked, not the template around it. The key
        // must be the one mqtt_state_json writes, or the entity would find no value.
        EXPECT_NE(j["value_template"].s.find("value_json." + std::string(w.key)), std::string::npos);
        EXPECT_FALSE(j["name"].s.empty());
        EXPECT_EQ(j["device_class"].s, w.device_class);
        EXPECT_EQ(j["state_class"].s, w.state_class);
        EXPECT_EQ(j["unit_of_measurement"].s, w.unit);
        if (std::string(w.component) == "binary_sensor") {
            // These match the numbers 1 and 0 that the state message carries for limit.
            EXPECT_EQ(j["payload_on"].s, "1");
            EXPECT_EQ(j["payload_off"].s, "0");
        }
        EXPECT_EQ(j["expire_after"].n, 540);
        const Json& av = j["availability"];
        // Two sources, the board's own status and this device's availability. With the mode "all"
        // Home Assistant shows the entity as available only while both say so.
        EXPECT_EQ(av.a.size(), 2u);
        EXPECT_EQ(av[0]["topic"].s, s.base_topic + "/" + s.node_id + "/status");
        EXPECT_EQ(av[1]["topic"].s, s.base_topic + "/" + s.node_id + "/" + d.id + "/availability");
        EXPECT_EQ(j["availability_mode"].s, "all");
        const Json& dv = j["device"];
        EXPECT_EQ(dv["identifiers"].a.size(), 1u);
        // The identifier is the same in all messages of a device, which is what makes Home
        // Assistant group its entities under one device.
        EXPECT_EQ(dv["identifiers"][0].s, object);
        EXPECT_EQ(dv["name"].s, d.name);
        EXPECT_FALSE(dv["model"].s.empty());
        // This must equal the identifier in the bridge's own discovery, checked in
        // EveryKindOfTheSampleBus, or the link from device to board would lead nowhere.
        EXPECT_EQ(dv["via_device"].s, "quillbrix-rrd_" + s.node_id);
    }
    return ids;
}

TEST(Discovery, EveryKindOfTheSampleBus) {
    MqttSettings s = node("cellar-pi");
    auto bus = sample_bus();
    // One entry per device of sample_bus(), in the same order. The loop runs over the bus, so a
    // device added there without an entry here would read past this array.
    const std::vector<FieldWant>* want[] = {&kTempWant, &kTempWant, &kCounterWant, &kEnvWant, &kInputWant, &kInputWant};
    std::set<std::string> ids;
    size_t n = 0;
    for (size_t i = 0; i < bus.size(); ++i)
        for (auto& id : check_discovery(s, bus[i], *want[i])) {
            // The set swallows duplicates while n counts them; the two agree only if the IDs are
            // unique across the bus. Here that is 1 + 1 + 4 + 5 + 2 + 2 = 15.
            ids.insert(id);
            ++n;
        }
    EXPECT_EQ(ids.size(), n);  // no unique_id twice

    Json j;
    MqttMessage b = mqtt_bridge_discovery(s);
    EXPECT_EQ(b.topic, "homeassistant/binary_sensor/quillbrix-rrd_cellar-pi/status/config");
    ASSERT_TRUE(parse_json(b.payload, j)) << b.payload;
    EXPECT_EQ(j["device"]["identifiers"][0].s, "quillbrix-rrd_cellar-pi");
    EXPECT_EQ(j["state_topic"].s, "quillbrix/cellar-pi/status");
    EXPECT_EQ(j["payload_on"].s, "online");
    EXPECT_EQ(j["payload_off"].s, "offline");
    EXPECT_EQ(j["device_class"].s, "connectivity");
    EXPECT_FALSE(j.has("availability"));  // it shows the status itself
}

// check_discovery builds its expectations from the settings, so running it with other values shows
// that neither the base topic nor the prefix is fixed in the code. One ROM ID device and one pulse
// input cover both forms of the object name.
TEST(Discovery, OtherTopicsAndPrefix) {
    MqttSettings s = node("b2");
    s.base_topic = "home/boards";
    s.discovery_prefix = "ha";
    check_discovery(s, sample_bus()[3], kEnvWant);
    check_discovery(s, sample_bus()[5], kInputWant);
    EXPECT_EQ(mqtt_bridge_discovery(s).topic, "ha/binary_sensor/quillbrix-rrd_b2/status/config");
    EXPECT_EQ(mqtt_ha_status_topic(s), "ha/status");
}

// Which parts of a discovery depend on the device and which on the board. Topic and unique_id
// decide whether Home Assistant sees the same entity again; the name, the state topic and
// via_device may change under it.
TEST(Discovery, IdentityFollowsTheRomIdAndThePulseInputsTheNode) {
    Device kitchen = sample_bus()[1], heating = sample_bus()[4];
    auto a = mqtt_discovery(node("a"), kitchen, 10), b = mqtt_discovery(node("b"), kitchen, 10);
    Device renamed = kitchen;
    renamed.name = "larder";
    auto r = mqtt_discovery(node("a"), renamed, 10);
    Json ja, jb, jr;
    ASSERT_TRUE(parse_json(a[0].payload, ja) && parse_json(b[0].payload, jb) && parse_json(r[0].payload, jr));
    // A sensor moved to board b, or renamed, keeps its entity.
    EXPECT_EQ(a[0].topic, b[0].topic);
    EXPECT_EQ(ja["unique_id"].s, jb["unique_id"].s);
    EXPECT_EQ(ja["unique_id"].s, jr["unique_id"].s);
    EXPECT_EQ(jr["device"]["name"].s, "larder");
    // The state topic holds the node, quillbrix/a/... against quillbrix/b/..., so the entity that
    // stayed the same now listens to its new board.
    EXPECT_NE(ja["state_topic"].s, jb["state_topic"].s);
    EXPECT_EQ(jb["device"]["via_device"].s, "quillbrix-rrd_b");
    // Every board has inputs S01 and S02: theirs are distinct.
    auto ha = mqtt_discovery(node("a"), heating, 10), hb = mqtt_discovery(node("b"), heating, 10);
    // Both lists come from the same device and differ only in the node, so one index serves both.
    for (size_t i = 0; i < ha.size(); ++i) {
        Json x, y;
        ASSERT_TRUE(parse_json(ha[i].payload, x) && parse_json(hb[i].payload, y));
        EXPECT_NE(ha[i].topic, hb[i].topic);
        EXPECT_NE(x["unique_id"].s, y["unique_id"].s);
        EXPECT_NE(x["device"]["identifiers"][0].s, y["device"]["identifiers"][0].s);
    }
}

// Names from the daemon's configuration reach Home Assistant readable and
// whole: control characters dropped (one space where they stood between
// two characters), bytes that are not UTF-8 taken as Latin-1.
TEST(Discovery, NamesFromTheConfigurationAreReadableAndWhole) {
    // A run of control characters gives a single space, and none at either end: DEL and U+0085
    // between x and y become one space, a trailing CR LF vanishes. In ED A0 80 each byte is taken
    // as Latin-1: ED becomes C3 AD, A0 becomes C2 A0, and 80 is a control and goes. The string
    // with a NUL needs its explicit length, or it would end at "cel".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"kitchen", "kitchen"},
        {"K\xC3\xBC" "che", "K\xC3\xBC" "che"},                      // UTF-8 stays
        {"K\xFC" "che", "K\xC3\xBC" "che"},                          // Latin-1 ü
        {"Caf\xE9 \xB0" "C", "Caf\xC3\xA9 \xC2\xB0" "C"},            // é and °
        {"a\x01" "b", "a b"},
        {"a\tb\r\n", "a b"},
        {std::string("cel\0lar", 7), "cel lar"},                    // not cut at a NUL
        {"\x1B[31mred\x1B[0m", "[31mred [0m"},                     // no escape sequence for a terminal
        {"x\x7F\xC2\x85y", "x y"},                                  // DEL and a C1 control
        {"\xE2\x82", "\xC3\xA2"},                                   // a cut-off sequence: Latin-1, its C1 dropped
        {"k\"}\\", "k\"}\\"},
        {"\xF0\x9F\x8C\xA1 attic", "\xF0\x9F\x8C\xA1 attic"},       // 4-byte UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0"},                       // a surrogate is no UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string& want = c.out;
        // First the function alone, then the name inside the payloads, to show that discovery
        // really passes it through and that the escaping for JSON changes nothing a reader gets
        // back.
        EXPECT_EQ(readable_name(c.in), want);
        Device d = sample_bus()[1];
        d.name = c.in;
        for (const MqttMessage& m : mqtt_discovery(node("a"), d, 10)) {
            Json j;
            ASSERT_TRUE(parse_json(m.payload, j)) << m.payload;
            EXPECT_EQ(j["device"]["name"].s, want);
        }
    }
    // Nothing readable left: the ID.
    Device d = sample_bus()[1];
    // Both characters are controls, so the cleaned name is empty and the device's ID takes its
    // place.
    d.name = "\x01\x02";
    Json j;
    ASSERT_TRUE(parse_json(mqtt_discovery(node("a"), d, 10)[0].payload, j));
    EXPECT_EQ(j["device"]["name"].s, "28FF3A017FFF0C10");
}

// The topics to clear are worked out from the ID alone, so they must cover whatever kind or meter
// the device was once announced with. Each device is tried as all five kinds with all three
// meters. Topics beyond those are allowed, as only missing ones fail.
TEST(Discovery, ForgetCoversEveryTopicOfEveryKind) {
    MqttSettings s = node("a");
    for (const Device& base : sample_bus()) {
        auto topics = mqtt_discovery_topics(s, base.id);
        std::set<std::string> all(topics.begin(), topics.end());
        for (Kind k : {Kind::DS18S20, Kind::DS18B20, Kind::PulseBoard, Kind::EnvBoard, Kind::PulseInput})
            for (Meter mt : {Meter::Energy, Meter::Water, Meter::Gas}) {
                Device d = base;
                d.kind = k;
                d.meter = mt;
                for (auto& m : mqtt_discovery(s, d, 10)) EXPECT_TRUE(all.count(m.topic)) << m.topic;
            }
    }
}

// What Home Assistant accepts, from its sensor rules: the units and state
// classes of each device class this program uses ("" none: any unit, the
// statistics' state classes), and the Energy dashboard's (energy, water,
// gas: a total, in a unit of their class).
struct HaClass {
    std::set<std::string> units, state_classes;
};
// The first set of a row holds the units, the second the state classes. The empty set of units in
// the "" row does not mean "no unit": the test skips the unit check for that class.
const std::map<std::string, HaClass> kHomeAssistant = {
    {"temperature", {{"\xC2\xB0" "C", "\xC2\xB0" "F", "K"}, {"measurement"}}},
    {"energy", {{"Wh", "kWh", "MWh", "GWh", "MJ", "GJ"}, {"total", "total_increasing"}}},
    {"power", {{"W", "kW", "MW"}, {"measurement"}}},
    {"water", {{"L", "m\xC2\xB3", "gal", "ft\xC2\xB3", "CCF"}, {"total", "total_increasing"}}},
    {"gas", {{"m\xC2\xB3", "ft\xC2\xB3", "CCF"}, {"total", "total_increasing"}}},
    {"volume_flow_rate", {{"m\xC2\xB3/h", "ft\xC2\xB3/min", "L/min", "gal/min"}, {"measurement"}}},
    {"timestamp", {{""}, {""}}},  // no unit, no state class
    {"", {{}, {"measurement", "total", "total_increasing"}}},
};

// Every field this program sends, as it must be announced: one row each.
struct FieldRule {
    // Mind the order: here the unit comes before the state class, in FieldWant after it.
    const char* component;
    const char* key;
    const char* device_class, *unit, *state_class;  // "" none
};
// A row is identified by component, key and unit together, since "flow" appears twice: L/min for
// water and m³/h for gas. A row that no payload matches fails the test at its end, so the table
// cannot keep fields that are no longer sent.
const FieldRule kFields[] = {
    {"sensor", "temp", "temperature", "\xC2\xB0" "C", "measurement"},
    {"sensor", "rlf", "", "%", "measurement"},
    {"sensor", "rli", "", "%", "measurement"},
    {"sensor", "rlq", "", "%", "measurement"},
    {"binary_sensor", "limit", "", "", ""},
    {"sensor", "wh", "energy", "Wh", "total_increasing"},
    {"sensor", "cons", "energy", "Wh", "total_increasing"},
    {"sensor", "power", "power", "W", "measurement"},
    {"sensor", "water", "water", "L", "total_increasing"},
    {"sensor", "flow", "volume_flow_rate", "L/min", "measurement"},
    {"sensor", "gas", "gas", "m\xC2\xB3", "total_increasing"},
    {"sensor", "flow", "volume_flow_rate", "m\xC2\xB3/h", "measurement"},
    // The health's diagnostics.
    {"sensor", "faults_24h", "", "", "measurement"},
    {"sensor", "last_reading", "timestamp", "", ""},
};

// The only members a payload may have. A new member in the discovery fails the test until it is
// added here; that one is allowed here does not mean it must be present.
const std::set<std::string> kKnownKeys = {"name", "unique_id", "state_topic", "value_template", "payload_on",
                                          "payload_off", "unit_of_measurement", "device_class", "state_class",
                                          "expire_after", "availability", "availability_mode", "device",
                                          "entity_category"};
const std::set<std::string> kDeviceKeys = {"identifiers", "name", "model", "via_device", "manufacturer", "sw_version"};

// Home Assistant takes only letters, digits, underscore and hyphen in the node and object levels
// of a discovery topic. An empty level, as a doubled slash would make, is refused too.
bool topic_level_ok(const std::string& l) {
    return !l.empty() && l.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                             std::string::npos;
}

// Collects the discoveries of two boards, fields, health and bridge alike, and puts each through
// the topic's form, the allowed members, the class rules and the table of fields, then hands the
// whole lot to a second parser.
TEST(Discovery, EveryPayloadKeepsHomeAssistantsRules) {
    std::vector<MqttMessage> all;
    for (const char* n : {"cellar-pi", "b_2"}) {
        MqttSettings s = node(n);
        std::vector<Device> devices = sample_bus();
        // The sample bus has energy inputs only. Without these two, the rows for water, gas and
        // both flows would stay unused and the count at the end would fail.
        devices.push_back(meter(Meter::Water));
        devices.push_back(meter(Meter::Gas));
        for (const Device& d : devices) {
            for (MqttMessage& m : mqtt_discovery(s, d, 540)) all.push_back(m);
            for (MqttMessage& m : mqtt_health_discovery(s, d)) all.push_back(m);
        }
        all.push_back(mqtt_bridge_discovery(s));
    }
    std::set<std::string> rows_used;
    for (const MqttMessage& m : all) {
        SCOPED_TRACE(m.topic);
        // <prefix>/<component>/[<node_id>/]<object_id>/config
        std::vector<std::string> lv;
        // The bound includes the size so that a trailing slash yields an empty last level, which
        // then fails, instead of being lost. For "a/b" the levels are taken at 0 and 2; the next
        // start, 4, is past the size of 3 and ends the loop.
        for (size_t b = 0, e; b <= m.topic.size(); b = e + 1) {
            e = m.topic.find('/', b);
            if (e == std::string::npos) e = m.topic.size();
            lv.push_back(m.topic.substr(b, e - b));
        }
        // Must stop the test here: the lines below index the second level and the last but one.
        ASSERT_TRUE(lv.size() == 4 || lv.size() == 5);
        EXPECT_EQ(lv[0], "homeassistant");
        EXPECT_EQ(lv.back(), "config");
        for (size_t i = 1; i + 1 < lv.size(); ++i) EXPECT_TRUE(topic_level_ok(lv[i])) << lv[i];
        const std::string component = lv[1];
        EXPECT_TRUE(component == "sensor" || component == "binary_sensor");

        Json j;
        ASSERT_TRUE(parse_json(m.payload, j)) << m.payload;
        ASSERT_EQ(j.type, Json::Object);
        for (auto& kv : j.o) EXPECT_TRUE(kKnownKeys.count(kv.first)) << kv.first;
        for (auto& kv : j["device"].o) EXPECT_TRUE(kDeviceKeys.count(kv.first)) << kv.first;
        for (const char* k : {"name", "unique_id", "state_topic", "device"}) EXPECT_TRUE(j.has(k)) << k;
        const std::string dc = j["device_class"].s, unit = j["unit_of_measurement"].s, sc = j["state_class"].s;
        if (component == "binary_sensor") {
            // No unit and no state class on a binary sensor.
            EXPECT_FALSE(j.has("unit_of_measurement"));
            EXPECT_FALSE(j.has("state_class"));
            EXPECT_TRUE(dc.empty() || dc == "connectivity") << dc;
            // The bridge's status is no field of a device and has no row in kFields, so it leaves
            // before the lookup.
            if (j.has("device_class")) continue;  // the board's connectivity
        } else {
            auto cls = kHomeAssistant.find(dc);
            ASSERT_NE(cls, kHomeAssistant.end()) << dc;
            // Without a device class any unit goes, such as the "%" of the levels.
            if (!dc.empty()) {
                EXPECT_TRUE(cls->second.units.count(unit)) << dc << " in " << unit;
            }
            EXPECT_TRUE(cls->second.state_classes.count(sc)) << dc << " as " << sc;
        }
        // The field as the table has it.
        const std::string key = lv[lv.size() - 2];
        const FieldRule* row = nullptr;
        // The unit is part of the match because key and component alone would not tell the two
        // flow rows apart.
        for (const FieldRule& f : kFields)
            if (key == f.key && component == f.component && unit == f.unit) row = &f;
        ASSERT_NE(row, nullptr) << key << " in '" << unit << "'";
        EXPECT_EQ(dc, row->device_class);
        EXPECT_EQ(sc, row->state_class);
        rows_used.insert(std::string(row->key) + " " + row->unit);
    }
    // Key and unit joined are unique per row, so equal sizes mean that every row was met at least
    // once.
    EXPECT_EQ(rows_used.size(), std::size(kFields)) << "a row of the table that no payload shows";

    // A second, strict reader: Python's, on the bytes as sent (UTF-8
    // required, no NaN or Infinity, one object per payload).
    TempDir dir;
    std::string lines;
    // One payload per line works because a line end inside a JSON string is written as an escape.
    // The script drops the empty piece after the last line end and prints its count, which must
    // equal the number of messages.
    for (const MqttMessage& m : all) lines += m.payload + "\n";
    write_text(dir.file("payloads"), lines);
    ProcResult p = run_program(
        {"/usr/bin/env", "python3", "-c",
         "import json,sys\n"
         "def no(c): raise ValueError(c)\n"
         "n=0\n"
         "for l in open(sys.argv[1],'rb').read().decode('utf-8','strict').split('\\n')[:-1]:\n"
         "    assert isinstance(json.loads(l,parse_constant=no),dict)\n"
         "    n+=1\n"
         "print(n)\n",
         dir.file("payloads")},
        dir.path, 20000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, std::to_string(all.size()) + "\n") << p.err;
}

// Reads discoveries back, as is needed to tell whose a retained message is: the topic gives the
// device's ID, the payload gives the state topic and name, and the state topic shows which board
// it belongs to.
TEST(Discovery, TheOwnerOfARetainedDiscovery) {
    MqttSettings a = node("a");
    Device kitchen = sample_bus()[1];
    std::string topic, name;
    for (const MqttMessage& m : mqtt_discovery(a, kitchen, 10)) {
        EXPECT_EQ(mqtt_id_of_discovery_topic(a, m.topic), "28FF3A017FFF0C10");
        EXPECT_EQ(mqtt_id_of_discovery_topic(node("b"), m.topic), "28FF3A017FFF0C10");  // any board's
        ASSERT_TRUE(mqtt_discovery_owner(m.payload, topic, name)) << m.payload;
        EXPECT_EQ(topic, "quillbrix/a/28FF3A017FFF0C10/state");
        EXPECT_EQ(name, "kitchen");
    }
    // Its health's entities are this board's too; another board's are not.
    for (const MqttMessage& m : mqtt_health_discovery(a, kitchen)) {
        ASSERT_TRUE(mqtt_discovery_owner(m.payload, topic, name)) << m.payload;
        EXPECT_TRUE(mqtt_topic_is_ours(a, topic)) << topic;
        // The node "ab" begins with "a", so a plain comparison of prefixes without the slash
        // behind the node would get this one wrong.
        EXPECT_FALSE(mqtt_topic_is_ours(node("ab"), topic)) << topic;
        EXPECT_FALSE(mqtt_topic_is_ours(node("b"), topic)) << topic;
    }
    for (const MqttMessage& m : mqtt_discovery(a, sample_bus()[4], 10)) {
        EXPECT_EQ(mqtt_id_of_discovery_topic(a, m.topic), "S01");
        EXPECT_EQ(mqtt_id_of_discovery_topic(node("b"), m.topic), "");  // another board's input is not ours
    }
    // In turn: an ID cut to four digits, another program's object, a topic that is no discovery,
    // and a right one under a prefix that is not ours.
    for (const char* t : {"homeassistant/sensor/quillbrix_28FF/temp/config", "homeassistant/sensor/other_x/temp/config",
                          "homeassistant/status", "ha/sensor/quillbrix_28FF3A017FFF0C10/temp/config"})
        EXPECT_EQ(mqtt_id_of_discovery_topic(a, t), "") << t;
    // Another program's spelling: abbreviations, escapes, other members first.
    ASSERT_TRUE(mqtt_discovery_owner(
        "{\"x\":[1,{\"y\":\"}\"}],\"stat_t\":\"q\\/b\\/s\",\"dev\":{\"ids\":[\"i\"],\"name\":\"K\\u00fcche\"}}", topic, name));
    EXPECT_EQ(topic, "q/b/s");
    EXPECT_EQ(name, "K\xC3\xBC" "che");
    // The last one has a usable state topic, but its device is a number and not an object, so the
    // whole payload is refused.
    for (const char* bad : {"", "{}", "not json", "{\"state_topic\":", "{\"state_topic\":\"a\",\"device\":3}"})
        EXPECT_FALSE(mqtt_discovery_owner(bad, topic, name)) << bad;
}

TEST(Discovery, DeviceIdsThatMayStandInATopic) {
    for (const char* ok : {"28FF3A017FFF0C10", "10a1b2c3d4000008", "S01", "S02"}) EXPECT_TRUE(mqtt_device_id_ok(ok)) << ok;
    // Besides 15 and 17 digits there are two of the right length with wrong characters: a G, which
    // is no hex digit, and "/+#", MQTT's level separator and wildcards, which would change the
    // meaning of a topic.
    for (const char* bad : {"", "S03", "28FF3A017FFF0C1", "28FF3A017FFF0C100", "28FF3A017FFF0C1G", "28FF3A01/+#F0C10",
                            "kitchen"})
        EXPECT_FALSE(mqtt_device_id_ok(bad)) << bad;
}

}  // namespace

namespace {

TEST(MqttHealth, PayloadWithoutAReadingYetAndUniqueIdsApartFromTheFields) {
    // A time of 0 means that there was no reading yet, and the field is left out rather than sent
    // as 1970.
    EXPECT_EQ(mqtt_health_json(0, 0), "{\"faults_24h\":0}");
    EXPECT_EQ(mqtt_health_json(12, 1741183629.7), "{\"faults_24h\":12,\"last_reading\":\"2025-03-05T14:07:09Z\"}");
    MqttSettings s;
    s.node_id = "n";
    Device d;
    d.id = "S01";
    d.name = "heating";
    d.kind = Kind::PulseInput;
    // Holds the topics of the field discoveries. The health's topics must not be among them, or
    // one retained message would replace the other.
    std::set<std::string> ids;
    for (const MqttMessage& m : mqtt_discovery(s, d, 540)) ids.insert(m.topic);
    std::vector<MqttMessage> h = mqtt_health_discovery(s, d);
    // Two messages, one for faults_24h and one for last_reading. The count has to hold before the
    // topics are compared by index.
    ASSERT_EQ(h.size(), 2u);
    std::vector<std::string> topics = mqtt_health_discovery_topics(s, d.id);
    for (size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h[i].topic, topics[i]);
        EXPECT_EQ(ids.count(h[i].topic), 0u) << h[i].topic;
        EXPECT_EQ(h[i].topic.rfind("homeassistant/sensor/quillbrix_n_S01/", 0), 0u) << h[i].topic;
    }
    EXPECT_EQ(mqtt_health_topic(s, "S01"), "quillbrix/n/S01/health");
}

}  // namespace
