// The host's MQTT link: libmosquitto's own network thread, retained status
// and values, set messages handed to the main thread. Its callers never wait
// on the broker: a value goes out at once when the link is up and not
// behind, and otherwise only the latest value of each topic is kept, to go
// out when it can; on every connection all of them go out again.
#ifndef MORVATIC_HOST_MQTT_CLIENT_H
#define MORVATIC_HOST_MQTT_CLIENT_H

#include "mqtt_format.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

class Client {
public:
    // A set message: the tag it names and the value text it carries.
    struct SetRequest {
        int station = 0;
        QString label;
        QString text;
    };

    // password: read from the password file by the caller, never logged.
    Client(const Settings& settings, const QString& prefix, const QString& password);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Before start(): a tag (its first update: station, label, unit) and
    // whether it is one bit, for discovery; updateTag() takes its index, the
    // order of the calls from 0. A station whose status is published.
    void addTag(const TagUpdate& initial, bool bit);
    void addStation(int station);
    // Connects in the background and starts the network thread; false with
    // the reason for settings libmosquitto refuses (a TLS file it cannot read).
    bool start(QString* error);
    // Retained offline on P/status, then disconnects (a short wait for the
    // message to leave).
    void stop();

    // A tag's state; it goes out when its value or quality differs from the
    // last one, or at refreshAll().
    void updateTag(size_t index, const TagUpdate& update);
    void updateStation(int station, bool online);
    // Every retained message goes out again, with the latest updates.
    void refreshAll();
    void publishResult(int station, const QString& label, const QByteArray& json);

    std::vector<SetRequest> takeSetRequests();
    LinkFigures figures() const;

    // Called on the network thread: a set message came; a line to log.
    std::function<void()> onSetRequest;
    std::function<void(const QString&)> log;

private:
    struct Entry {
        QByteArray topic;
        QByteArray payload;  // status and discovery entries; tags build theirs as they go out
        bool isTag = false;
        TagUpdate tag;
        bool queued = false;  // in dirty_
    };

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    void connected(int rc);
    void disconnected(int rc);
    void published(int mid);
    void received(const mosquitto_message& message);
    // Marks an entry to go out; mutex_ held.
    void markLocked(size_t entry);
    // Sends queued entries while the link is up and not too far behind; mutex_ held.
    void flushLocked();
    bool publishLocked(const QByteArray& topic, const QByteArray& payload, int qos, bool retain, int* mid = nullptr);
    void logged(int level, const char* text);
    void say(const QString& line) const;
    // Says a line not said since the last connection.
    void sayOnce(const QString& line);

    Settings settings_;
    QString prefix_;
    QString password_;
    mosquitto* mosq_ = nullptr;
    bool loopStarted_ = false;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    std::vector<Entry> configs_;  // before start(): the stations' and discovery entries
    std::map<int, size_t> stationEntry_;
    std::deque<size_t> dirty_;
    std::vector<SetRequest> setRequests_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool stopping_ = false;
    int offlineMid_ = -1;      // the last offline message of a clean stop, until it left
    int64_t outstanding_ = 0;  // published but not yet handed to the socket
    QStringList told_;         // lines of failed connections, told once each
    LinkFigures figures_;
};

}  // namespace mqtt

#endif
