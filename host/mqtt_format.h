// What the host publishes to an MQTT broker, as text: the settings of the
// link, the topics, the JSON payloads of values, results and discovery
// configs. Pure functions, no I/O.
#ifndef MORVATIC_HOST_MQTT_FORMAT_H
#define MORVATIC_HOST_MQTT_FORMAT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace mqtt {

struct Settings {
    QString url;  // empty: no MQTT
    QString host;
    int port = 1883;
    bool tls = false;  // mqtts://
    QString caFile, certFile, keyFile;
    QString prefix;  // empty: defaultPrefix() of the line
    QString clientId;
    QString user;
    QString passwordFile;
    QStringList writable;  // labels a set message may write
    double refreshS = 60;  // every retained value published again this often
    bool homeAssistant = false;

    bool enabled() const { return !url.isEmpty(); }
};

// mqtt://HOST[:PORT] (default 1883) or mqtts://HOST[:PORT] (default 8883),
// an IPv6 address in brackets; false with the reason.
bool parseUrl(const QString& url, Settings* settings, QString* error);
// Whether the options fit together: TLS files only with mqtts://, which
// needs a CA; a key with its certificate; a password file with a user.
bool checkSettings(const Settings& settings, QString* error);

// morvatic/LINE: the line's name, or the device's base name ("ttyS0",
// "10.0.0.5:4001"), with the characters a topic level cannot hold replaced.
QString defaultPrefix(const QString& lineName, const QString& device);
// Whether a label can be one level of a topic: no "+", "#" or "/".
bool fitsTopicLevel(const QString& label);

// A tag's state as the outputs take it.
struct TagUpdate {
    int station = 0;
    QString label;
    QStringList values;          // as the host formats them; empty: no good reply yet
    bool severalValues = false;  // the tag holds more than one value: an array
    QString quality;             // good, stale, failed, demoted or never
    int64_t unixMs = 0;          // when the value was read (the update's time when never read)
    QString unit;
};

QString statusTopic(const QString& prefix);
QString stationStatusTopic(const QString& prefix, int station);
QString tagTopic(const QString& prefix, int station, const QString& label);
QString setTopicFilter(const QString& prefix);  // P/+/+/set
QString resultTopic(const QString& prefix, int station, const QString& label);
// The station and label of P/STATION/LABEL/set; false for any other topic.
bool parseSetTopic(const QString& prefix, const QString& topic, int* station, QString* label);

// {"value": V, "quality": Q, "ts": "...", "unit": U}: a number stays a
// number, other text becomes a string, several values an array, none null.
QByteArray valueJson(const TagUpdate& update);
// {"ok": true|false, "value": READ_BACK, "reason": "..."}.
QByteArray resultJson(bool ok, const QStringList& readBack, const QString& reason);

// Home Assistant's discovery topic and retained config of a tag: a sensor,
// or a binary sensor for a single bit, available while both the host's and
// the station's status are online.
QString discoveryTopic(const QString& prefix, const TagUpdate& tag, bool bit);
QByteArray discoveryJson(const QString& prefix, const TagUpdate& tag, bool bit);

// The link's figures, for the metrics.
struct LinkFigures {
    bool connected = false;
    int64_t sent = 0;        // messages handed to the broker's connection
    int64_t dropped = 0;     // values replaced, and results lost, while disconnected
    int64_t reconnects = 0;  // connections after the first
};

// JSON string literal of text, quotes included.
QByteArray jsonString(const QString& text);

}  // namespace mqtt

#endif
