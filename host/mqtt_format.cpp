/*
 * Turns the host's MQTT options and tag states into the broker's address, topic names and JSON
 * bytes, and reads an incoming set topic back into a station and a label. parseUrl fills in the
 * link's part of Settings, and checkSettings then judges the whole set, so it has to run after the
 * last option is stored. The discovery config names its topics through the same functions that
 * build them for publishing, so a change in a topic's shape reaches both. No state is kept between
 * calls.
 */
#include "mqtt_format.h"

#include "failure.h"
#include "station_stats.h"

#include <QFileInfo>

#include <chrono>

namespace mqtt {

namespace {

const QString kMqtt = QStringLiteral("mqtt://");
const QString kMqtts = QStringLiteral("mqtts://");

bool parsePort(const QString& text, int* port)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > 65535) return false;
    *port = n;
    return true;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT.
bool splitHostPort(const QString& rest, QString* host, int* port)
{
    if (rest.startsWith('[')) {
        const int close = rest.indexOf(']');
        // close is -1 without a bracket and 1 for "[]", so both fail here. "[::1]:1884" gives
        // close 4, the host "::1" and ":1884" left over for the port.
        if (close < 2) return false;
        *host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (after.isEmpty()) return true;
        return after.startsWith(':') && parsePort(after.mid(1), port);
    }
    const int colon = rest.lastIndexOf(':');
    *host = colon < 0 ? rest : rest.left(colon);
    // An IPv6 address without brackets is refused here: "::1" splits at its last colon into ":"
    // and "1", and the host still holds a colon. A slash means a path after the host, which is not
    // taken.
    if (host->isEmpty() || host->contains(':') || host->contains('/')) return false;
    return colon < 0 || parsePort(rest.mid(colon + 1), port);
}

// A JSON number as the host formats values: an optional minus, digits, an
// optional fraction and exponent. Hex ("0x1A") and words are not numbers.
bool isJsonNumber(const QString& text)
{
    int i = 0;
    const int n = text.size();
    // Steps i over ASCII digits and tells whether there was at least one; isDigit alone would also
    // take the digits of other scripts, which JSON does not know.
    auto digits = [&] {
        const int from = i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 128) ++i;
        return i > from;
    };
    if (i < n && text[i] == '-') ++i;
    // JSON allows no leading zero: "007" stays text and goes out quoted, while "0" and "0.5" pass.
    if (i < n && text[i] == '0' && i + 1 < n && text[i + 1].isDigit()) return false;
    if (!digits()) return false;
    if (i < n && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == n;
}

// A number goes out digit for digit, without passing through a double, so a 64-bit value loses
// nothing here. Latin-1 is enough because isJsonNumber lets only ASCII through.
QByteArray jsonValue(const QString& text) { return isJsonNumber(text) ? text.toLatin1() : jsonString(text); }

QByteArray jsonValues(const QStringList& values, bool several)
{
    if (values.isEmpty()) return "null";
    // The flag decides and not the size, so a tag of several values is an array even when a single
    // text is there.
    if (!several) return jsonValue(values.first());
    QByteArray out = "[";
    for (int i = 0; i < values.size(); ++i) out += (i ? ", " : "") + jsonValue(values[i]);
    return out + ']';
}

// A name Home Assistant takes as an id: letters, digits, "_" and "-".
QString idOf(const QString& text)
{
    QString out = text;
    for (QChar& c : out)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-') c = '_';
    return out;
}

}  // namespace

bool parseUrl(const QString& url, Settings* settings, QString* error)
{
    const bool tls = url.startsWith(kMqtts);
    if (!tls && !url.startsWith(kMqtt))
        return failWith(error, QStringLiteral("--mqtt %1: give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]").arg(url));
    int port = tls ? 8883 : 1883;
    QString host;
    if (!splitHostPort(url.mid(tls ? kMqtts.size() : kMqtt.size()), &host, &port))
        return failWith(error, QStringLiteral("--mqtt %1: give mqtt://HOST[:PORT] or mqtts://HOST[:PORT], the port "
                                              "1..65535, an IPv6 address in brackets")
                                   .arg(url));
    // Written only once the whole URL has passed, so a refused one leaves settings as they were.
    settings->url = url;
    settings->host = host;
    settings->port = port;
    settings->tls = tls;
    return true;
}

bool checkSettings(const Settings& s, QString* error)
{
    if (!s.enabled()) {
        if (!s.prefix.isEmpty() || !s.clientId.isEmpty() || !s.user.isEmpty() || !s.passwordFile.isEmpty() ||
            !s.caFile.isEmpty() || !s.certFile.isEmpty() || !s.keyFile.isEmpty() || !s.writable.isEmpty() ||
            s.homeAssistant)
            return failWith(error, QStringLiteral("the --mqtt-* options need --mqtt URL"));
        return true;
    }
    if (!s.tls && (!s.caFile.isEmpty() || !s.certFile.isEmpty() || !s.keyFile.isEmpty()))
        return failWith(error, QStringLiteral("--mqtt-ca, --mqtt-cert and --mqtt-key are for mqtts:// only"));
    if (s.tls && s.caFile.isEmpty())
        return failWith(error, QStringLiteral("mqtts:// needs --mqtt-ca FILE: the broker's certificate is checked "
                                              "against it"));
    if (s.certFile.isEmpty() != s.keyFile.isEmpty())
        return failWith(error, QStringLiteral("--mqtt-cert and --mqtt-key go together"));
    if (s.user.isEmpty() != s.passwordFile.isEmpty())
        return failWith(error, QStringLiteral("--mqtt-user and --mqtt-password-file go together"));
    // MQTT allows no wildcards in a topic that is published to, and a slash at either end would
    // make an empty level, as in "P//status". An empty prefix passes: it stands for the default.
    if (!s.prefix.isEmpty() &&
        (s.prefix.contains('+') || s.prefix.contains('#') || s.prefix.endsWith('/') || s.prefix.startsWith('/')))
        return failWith(error,
                        QStringLiteral("--mqtt-prefix %1: no \"+\" or \"#\", no \"/\" at either end").arg(s.prefix));
    return true;
}

QString defaultPrefix(const QString& lineName, const QString& device)
{
    QString line = lineName;
    if (line.isEmpty()) {
        const int scheme = device.indexOf(QStringLiteral("://"));
        line = scheme >= 0 ? device.mid(scheme + 3) : QFileInfo(device).fileName();
    }
    for (QChar& c : line)
        if (c == '+' || c == '#' || c == '/') c = '_';
    return QStringLiteral("morvatic/") + line;
}

bool fitsTopicLevel(const QString& label)
{
    return !label.isEmpty() && !label.contains('+') && !label.contains('#') && !label.contains('/');
}

QString statusTopic(const QString& prefix) { return prefix + QStringLiteral("/status"); }

QString stationStatusTopic(const QString& prefix, int station)
{
    return QStringLiteral("%1/%2/status").arg(prefix).arg(station);
}

QString tagTopic(const QString& prefix, int station, const QString& label)
{
    return QStringLiteral("%1/%2/%3").arg(prefix).arg(station).arg(label);
}

QString setTopicFilter(const QString& prefix) { return prefix + QStringLiteral("/+/+/set"); }

QString resultTopic(const QString& prefix, int station, const QString& label)
{
    return tagTopic(prefix, station, label) + QStringLiteral("/result");
}

bool parseSetTopic(const QString& prefix, const QString& topic, int* station, QString* label)
{
    if (!topic.startsWith(prefix + '/')) return false;
    const QStringList levels = topic.mid(prefix.size() + 1).split('/');
    if (levels.size() != 3 || levels[2] != QStringLiteral("set") || levels[1].isEmpty()) return false;
    bool ok = false;
    const int n = levels[0].toInt(&ok);
    // Comparing with the number written back lets one spelling through for each station: "5"
    // passes, "05" and "+5" do not. The outputs are written only after this.
    if (!ok || n < 0 || n > 255 || QString::number(n) != levels[0]) return false;
    *station = n;
    *label = levels[1];
    return true;
}

QByteArray jsonString(const QString& text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // char may be signed, and without the cast each UTF-8 byte from 0x80 up would count as
            // negative and be escaped.
            if (static_cast<unsigned char>(c) < 0x20)
                out += QStringLiteral("\\u%1").arg(int(static_cast<unsigned char>(c)), 4, 16, QChar('0')).toLatin1();
            else
                out += c;
        }
    }
    return out + '"';
}

QByteArray valueJson(const TagUpdate& u)
{
    const auto time = stationstats::WallClock::time_point(std::chrono::milliseconds(u.unixMs));
    return "{\"value\": " + jsonValues(u.values, u.severalValues) + ", \"quality\": " + jsonString(u.quality) +
           ", \"ts\": " + jsonString(stationstats::isoTime(time, 3)) + ", \"unit\": " + jsonString(u.unit) + '}';
}

QByteArray resultJson(bool ok, const QStringList& readBack, const QString& reason)
{
    return QByteArray("{\"ok\": ") + (ok ? "true" : "false") +
           ", \"value\": " + jsonValues(readBack, readBack.size() > 1) + ", \"reason\": " + jsonString(reason) + '}';
}

QString discoveryTopic(const QString& prefix, const TagUpdate& tag, bool bit)
{
    // Prefix "morvatic/ttyS0", station 5 and label "T1" give
    // homeassistant/sensor/morvatic_ttyS0/5_T1/config. The slash in the prefix has to go, since it
    // would add a level to the topic.
    return QStringLiteral("homeassistant/%1/%2/%3_%4/config")
        .arg(bit ? QStringLiteral("binary_sensor") : QStringLiteral("sensor"), idOf(prefix))
        .arg(tag.station)
        .arg(idOf(tag.label));
}

QByteArray discoveryJson(const QString& prefix, const TagUpdate& tag, bool bit)
{
    const QString node = idOf(prefix);
    QByteArray out =
        "{\"name\": " + jsonString(QStringLiteral("%1 %2").arg(tag.label).arg(tag.station)) +
        ", \"unique_id\": " + jsonString(QStringLiteral("%1_%2_%3").arg(node).arg(tag.station).arg(idOf(tag.label))) +
        ", \"state_topic\": " + jsonString(tagTopic(prefix, tag.station, tag.label)) +
        ", \"value_template\": \"{{ value_json.value }}\"";
    // The template's output is compared as text, so the 1 or 0 of the value has to match these
    // strings.
    if (bit) out += ", \"payload_on\": \"1\", \"payload_off\": \"0\"";
    if (!tag.unit.isEmpty()) out += ", \"unit_of_measurement\": " + jsonString(tag.unit);
    // Mode "all" needs both topics to say online, so a station that is away makes its own tags
    // unavailable and leaves those of the other stations alone.
    out += ", \"availability_mode\": \"all\", \"availability\": [{\"topic\": " + jsonString(statusTopic(prefix)) +
           "}, {\"topic\": " + jsonString(stationStatusTopic(prefix, tag.station)) +
           "}], \"payload_available\": \"online\", \"payload_not_available\": \"offline\"";
    // The tags of one prefix share this identifier, which makes Home Assistant group them as one
    // device.
    out += ", \"device\": {\"identifiers\": [" + jsonString(node) + "], \"name\": " + jsonString(prefix) +
           ", \"manufacturer\": \"morvatic\"}}";
    return out;
}

}  // namespace mqtt
