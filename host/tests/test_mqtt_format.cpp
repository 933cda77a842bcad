// What the host publishes over MQTT: the broker's address, the topics and the
// JSON payloads.
#include "mqtt_format.h"
#include "options.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using mqtt::TagUpdate;

TEST(MqttFormat, BrokerAddresses)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker", "broker", 1883, false},
        {"mqtt://broker:1884", "broker", 1884, false},
        {"mqtts://broker.plant.example", "broker.plant.example", 8883, true},
        {"mqtts://10.0.0.5:443", "10.0.0.5", 443, true},
        {"mqtt://[fd00::5]", "fd00::5", 1883, false},
        {"mqtt://[fd00::5]:1999", "fd00::5", 1999, false},
    };
    for (const Case& c : cases) {
        mqtt::Settings s;
        QString error;
        ASSERT_TRUE(mqtt::parseUrl(c.url, &s, &error)) << c.url << ": " << error.toStdString();
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        EXPECT_EQ(s.tls, c.tls) << c.url;
    }
}

TEST(MqttFormat, OptionsReachTheSettings)
{
    options::Options o;
    QString error;
    ASSERT_TRUE(options::parse({"--mqtt",
                                "mqtts://b:8884",
                                "--mqtt-ca",
                                "ca.crt",
                                "--mqtt-cert",
                                "c.crt",
                                "--mqtt-key",
                                "c.key",
                                "--mqtt-user",
                                "poller",
                                "--mqtt-password-file",
                                "pw",
                                "--mqtt-writable",
                                "a,b",
                                "--mqtt-writable",
                                "c",
                                "--mqtt-refresh",
                                "5",
                                "--mqtt-prefix",
                                "site/line 4",
                                "--mqtt-client-id",
                                "id1",
                                "--mqtt-discovery",
                                "homeassistant",
                                "/dev/ttyS0"},
                               &o, &error))
        << error.toStdString();
    EXPECT_EQ(o.mqtt.port, 8884);
    // Commas split the labels within one option and a repeated option appends: "a,b" followed by
    // "c" gives three labels in the order given.
    EXPECT_EQ(o.mqtt.writable, QStringList({"a", "b", "c"}));
    EXPECT_EQ(o.mqtt.refreshS, 5.0);
    EXPECT_EQ(o.mqtt.prefix, "site/line 4");
    EXPECT_EQ(o.mqtt.clientId, "id1");
    EXPECT_TRUE(o.mqtt.homeAssistant);
    EXPECT_EQ(o.mqtt.passwordFile, "pw");
}

TEST(MqttFormat, DefaultPrefixIsTheLine)
{
    EXPECT_EQ(mqtt::defaultPrefix("", "/dev/ttyS0"), "morvatic/ttyS0");
    EXPECT_EQ(mqtt::defaultPrefix("", "tcp://10.0.0.5:4001"), "morvatic/10.0.0.5:4001");
    EXPECT_EQ(mqtt::defaultPrefix("", "tcp://[fd00::5]:4001"), "morvatic/[fd00::5]:4001");
    // A given name wins over the device. Its "+" is an MQTT wildcard, which a published topic may
    // not contain, so it becomes "_".
    EXPECT_EQ(mqtt::defaultPrefix("press+2", "/dev/ttyS0"), "morvatic/press_2");
}

TEST(MqttFormat, SetTopics)
{
    struct Case {
        const char* topic;
        bool matches;
        int station;
        const char* label;
    };
    // The prefix has to match by whole levels, so p/lx is refused although it begins with p/l. The
    // station is a decimal number without leading zeros, which leaves one spelling per station: 1
    // passes, 01 does not. The label is exactly one level and not empty.
    const Case cases[] = {
        {"p/l/1/setpoint/set", true, 1, "setpoint"},
        {"p/l/247/x/set", true, 247, "x"},
        {"p/l/1/setpoint", false, 0, ""},
        {"p/l/1/setpoint/result", false, 0, ""},
        {"p/l/one/setpoint/set", false, 0, ""},
        {"p/l/01/setpoint/set", false, 0, ""},
        {"p/l/1//set", false, 0, ""},
        {"p/l/1/a/b/set", false, 0, ""},
        {"p/lx/1/setpoint/set", false, 0, ""},
        {"other/1/setpoint/set", false, 0, ""},
    };
    for (const Case& c : cases) {
        int station = 0;
        QString label;
        EXPECT_EQ(mqtt::parseSetTopic("p/l", c.topic, &station, &label), c.matches) << c.topic;
        // The station and label columns of a refused row are fillers; nothing is promised about
        // the outputs then.
        if (!c.matches) continue;
        EXPECT_EQ(station, c.station) << c.topic;
        EXPECT_EQ(label, c.label) << c.topic;
    }
    // The broker's "+" matches any level, so p/l/one/setpoint/set also arrives through this
    // filter. That is why parseSetTopic has to check the station itself.
    EXPECT_EQ(mqtt::setTopicFilter("p/l"), "p/l/+/+/set");
    EXPECT_EQ(mqtt::resultTopic("p/l", 2, "speed"), "p/l/2/speed/result");
    EXPECT_EQ(mqtt::stationStatusTopic("p/l", 2), "p/l/2/status");
    // A label fills one topic level. A slash would add a level, "+" and "#" are wildcards, and an
    // empty label would give p/l/1//set, which parseSetTopic refuses.
    for (const char* label : {"a/b", "a+", "#", ""}) EXPECT_FALSE(mqtt::fitsTopicLevel(label)) << label;
    EXPECT_TRUE(mqtt::fitsTopicLevel("pump-2.speed"));
}

TagUpdate update(const QStringList& values, bool several, const char* quality)
{
    TagUpdate u;
    u.station = 1;
    u.label = "t";
    u.values = values;
    u.severalValues = several;
    u.quality = quality;
    // The last three digits are the milliseconds that the time pattern in ValuePayloads expects as
    // .123.
    u.unixMs = 1799100000123;
    u.unit = "m\xc2\xb3/h";
    return u;
}

// The value text exactly as JSON keeps it: numbers as the host formats them
// stay numbers (no reformatting of a float), other texts are strings.
TEST(MqttFormat, ValuePayloads)
{
    struct Case {
        QStringList values;
        bool several;
        const char* quality;
        const char* valueJson;
    };
    // 0x01FF, nan and 007 are strings because JSON has no hexadecimal, no NaN and no leading
    // zeros. The flag, not the number of values, chooses the array: one value with several set
    // gives [1]. An empty list gives null either way.
    const Case cases[] = {
        {{"17"}, false, "good", "17"},
        {{"-32768"}, false, "good", "-32768"},
        {{"1.25"}, false, "stale", "1.25"},
        {{"-3.4e+38"}, false, "good", "-3.4e+38"},
        {{"0x01FF"}, false, "good", "\"0x01FF\""},
        {{"nan"}, false, "good", "\"nan\""},
        {{"007"}, false, "good", "\"007\""},
        {{"1", "0", "1"}, true, "failed", "[1, 0, 1]"},
        {{"1"}, true, "good", "[1]"},
        {{}, false, "never", "null"},
        {{}, true, "demoted", "null"},
    };
    for (const Case& c : cases) {
        const QByteArray json = mqtt::valueJson(update(c.values, c.several, c.quality));
        // The raw bytes are compared because parsing would lose the text of a number. The ", "
        // after the value keeps a longer number from passing: 17 does not match an expected 1.
        EXPECT_TRUE(json.startsWith(QByteArray("{\"value\": ") + c.valueJson + ", ")) << json.toStdString();
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(json, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
        // QJsonObject sorts its keys, so this checks which members exist, not their order in the
        // payload.
        EXPECT_EQ(o.keys(), QStringList({"quality", "ts", "unit", "value"}));
        EXPECT_EQ(o["quality"].toString(), c.quality);
        EXPECT_EQ(o["unit"].toString(), QString::fromUtf8("m\xc2\xb3/h"));
        // Date and time are checked for shape alone. The offset has to be numeric, so a time
        // ending in Z would fail.
        EXPECT_TRUE(
            o["ts"].toString().contains(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d$)")))
            << o["ts"].toString().toStdString();
    }
}

TEST(MqttFormat, ResultsAndStringsAreValidJson)
{
    const QJsonObject ok = QJsonDocument::fromJson(mqtt::resultJson(true, {"42"}, "")).object();
    EXPECT_TRUE(ok["ok"].toBool());
    EXPECT_EQ(ok["value"].toInt(), 42);
    const QJsonObject many = QJsonDocument::fromJson(mqtt::resultJson(true, {"1", "0"}, "")).object();
    EXPECT_EQ(many["value"].toArray().size(), 2);
    // Quotes, backslashes and control characters have to be escaped inside a JSON string. Were one
    // left raw, fromJson would return an empty document and the reason would come back empty.
    const QString reason = QStringLiteral("\"x\\y\"\n\t\x01 \u00e9");
    const QJsonObject refused = QJsonDocument::fromJson(mqtt::resultJson(false, {}, reason)).object();
    EXPECT_FALSE(refused["ok"].toBool());
    // A missing member reads as undefined, for which isNull() is false, so the value has to be
    // present as null.
    EXPECT_TRUE(refused["value"].isNull());
    EXPECT_EQ(refused["reason"].toString(), reason);
}

TEST(MqttFormat, DiscoveryConfigNamesTheTopicsAndAvailability)
{
    TagUpdate u = update({}, false, "never");
    u.station = 2;
    u.label = "pump.speed";
    // Slashes and dots turn into underscores here. The station goes before the label, which keeps
    // equal labels of two stations apart.
    EXPECT_EQ(mqtt::discoveryTopic("morvatic/ttyS0", u, false),
              "homeassistant/sensor/morvatic_ttyS0/2_pump_speed/config");
    EXPECT_EQ(mqtt::discoveryTopic("morvatic/ttyS0", u, true),
              "homeassistant/binary_sensor/morvatic_ttyS0/2_pump_speed/config");
    const QJsonObject c = QJsonDocument::fromJson(mqtt::discoveryJson("morvatic/ttyS0", u, true)).object();
    // The state topic keeps the dot of the label, unlike the discovery topic.
    EXPECT_EQ(c["state_topic"].toString(), "morvatic/ttyS0/2/pump.speed");
    EXPECT_EQ(c["payload_on"].toString(), "1");
    EXPECT_EQ(c["unit_of_measurement"].toString(), QString::fromUtf8("m\xc2\xb3/h"));
    const QJsonArray availability = c["availability"].toArray();
    // This has to stop the test on a wrong size, as the next lines index both entries.
    ASSERT_EQ(availability.size(), 2);
    EXPECT_EQ(availability[0].toObject()["topic"].toString(), "morvatic/ttyS0/status");
    EXPECT_EQ(availability[1].toObject()["topic"].toString(), "morvatic/ttyS0/2/status");
    EXPECT_EQ(c["availability_mode"].toString(), "all");
}

}  // namespace
