/*
 * Keeps the latest state of a fixed set of retained MQTT topics and sends it as the link allows,
 * while set messages travel the other way into a list for the main thread. Tags and stations are
 * registered before start(), which fixes their indexes in entries_. After that an update changes
 * its entry, markLocked() queues the index in dirty_, and flushLocked() publishes from there,
 * called by the updating thread or by the network thread's callbacks. mutex_ guards the state
 * these threads share.
 */
#include "mqtt_client.h"

#include "failure.h"

#include <mosquitto.h>

#include <chrono>

namespace mqtt {

namespace {

// Values published and not yet written to the socket, above which updates
// wait as latest values, so that a slow broker costs memory by the tag
// count, not by time.
constexpr int64_t kMaxOutstanding = 1000;
constexpr int kKeepaliveS = 30;
// Set messages waiting for the main thread; more are ignored.
constexpr size_t kMaxSetRequests = 256;
constexpr int kValueQos = 0;
constexpr int kStatusQos = 1;
// Reconnects after 1, 2, 4 ... seconds, at most 10 between tries.
constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectMaxS = 10;
const QByteArray kOnline = "online";
const QByteArray kOffline = "offline";

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

QString reason(int rc) { return QString::fromUtf8(mosquitto_strerror(rc)); }

}  // namespace

Client::Client(const Settings& settings, const QString& prefix, const QString& password)
    : settings_(settings), prefix_(prefix), password_(password)
{
    static Library library;
    const QByteArray id = settings_.clientId.toUtf8();
    // A null id makes the library generate one, which it permits only with a clean session, the
    // true here. this comes back as self in the callbacks. A null result is reported by start().
    mosq_ = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
}

Client::~Client()
{
    // The network thread uses mosq_ and this object, so it has to end before either goes away.
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

void Client::addTag(const TagUpdate& initial, bool bit)
{
    Entry e;
    e.topic = tagTopic(prefix_, initial.station, initial.label).toUtf8();
    e.isTag = true;
    e.tag = initial;
    entries_.push_back(e);
    if (!settings_.homeAssistant) return;
    Entry config;
    config.topic = discoveryTopic(prefix_, initial, bit).toUtf8();
    config.payload = discoveryJson(prefix_, initial, bit);
    configs_.push_back(config);
}

void Client::addStation(int station)
{
    if (stationEntry_.count(station)) return;
    Entry e;
    e.topic = stationStatusTopic(prefix_, station).toUtf8();
    e.payload = kOffline;
    // This index counts within configs_ for now. start() adds the number of tags before it appends
    // configs_ to entries_: with 3 tags, a station at index 1 moves to 4.
    stationEntry_[station] = configs_.size();
    configs_.push_back(e);
}

bool Client::start(QString* error)
{
    if (!mosq_) return failWith(error, QStringLiteral("MQTT: cannot make a client"));
    // The tags first, then the stations' status and the discovery configs.
    for (auto& [station, index] : stationEntry_) index += entries_.size();
    entries_.insert(entries_.end(), configs_.begin(), configs_.end());
    configs_.clear();
    // The will has to be set before connecting. The broker publishes it when the connection ends
    // without a proper disconnect, so a crash also leaves a retained offline on the status topic.
    const QByteArray will = statusTopic(prefix_).toUtf8();
    int rc = mosquitto_will_set(mosq_, will.constData(), kOffline.size(), kOffline.constData(), kStatusQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.user.isEmpty()) {
        const QByteArray user = settings_.user.toUtf8();
        const QByteArray password = password_.toUtf8();
        rc = mosquitto_username_pw_set(mosq_, user.constData(), password.constData());
    }
    if (rc != MOSQ_ERR_SUCCESS) return failWith(error, QStringLiteral("MQTT: %1").arg(reason(rc)));
    if (settings_.tls) {
        const QByteArray ca = settings_.caFile.toLocal8Bit();
        const QByteArray cert = settings_.certFile.toLocal8Bit();
        const QByteArray key = settings_.keyFile.toLocal8Bit();
        // The broker's certificate is checked against the CA, and its name
        // against the host of the URL.
        rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return failWith(error, QStringLiteral("MQTT: the TLS files (--mqtt-ca %1%2) cannot be used: %3")
                                       .arg(settings_.caFile,
                                            cert.isEmpty() ? QString()
                                                           : QStringLiteral(", --mqtt-cert %1, --mqtt-key %2")
                                                                 .arg(settings_.certFile, settings_.keyFile),
                                            reason(rc)));
        mosquitto_tls_insecure_set(mosq_, false);
    }
    mosquitto_connect_callback_set(mosq_, &Client::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &Client::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &Client::onPublish);
    mosquitto_message_callback_set(mosq_, &Client::onMessage);
    mosquitto_log_callback_set(mosq_, &Client::onLog);
    mosquitto_reconnect_delay_set(mosq_, kReconnectFirstS, kReconnectMaxS, true);
    const QByteArray host = settings_.host.toUtf8();
    // A broker that is not there yet is tried again by the network thread.
    rc = mosquitto_connect_async(mosq_, host.constData(), settings_.port, kKeepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) say(QStringLiteral("MQTT: cannot reach %1 yet: %2").arg(settings_.url, reason(rc)));
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) return failWith(error, QStringLiteral("MQTT: no network thread: %1").arg(reason(rc)));
    loopStarted_ = true;
    return true;
}

void Client::stop()
{
    if (!loopStarted_) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Stops flushLocked(), so that no queued value follows the offline message, which is
        // published directly.
        stopping_ = true;
        int mid = -1;
        if (connected_ && publishLocked(statusTopic(prefix_).toUtf8(), kOffline, kStatusQos, true, &mid)) {
            offlineMid_ = mid;
            // The wait releases mutex_, which published() needs to clear offlineMid_. A lost
            // connection ends the wait early, and a silent broker holds it for two seconds at
            // most.
            cv_.wait_for(lock, std::chrono::seconds(2), [this] { return offlineMid_ < 0 || !connected_; });
        }
    }
    // mutex_ is released by now: mosquitto_loop_stop() waits for the network thread, which may be
    // in disconnected() and need the lock to finish.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    loopStarted_ = false;
}

void Client::updateTag(size_t index, const TagUpdate& update)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[index];
    // Differences in other fields send nothing, but the update is stored before the return, so the
    // next message of this tag carries them.
    const bool changed = e.tag.values != update.values || e.tag.quality != update.quality;
    e.tag = update;
    if (!changed) return;
    // The value still waiting from an earlier change is now replaced unsent. Three changes while
    // the link is down count two drops, if nothing was queued before.
    if (e.queued && !connected_) ++figures_.dropped;
    markLocked(index);
    flushLocked();
}

void Client::updateStation(int station, bool online)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = stationEntry_.find(station);
    if (it == stationEntry_.end()) return;
    Entry& e = entries_[it->second];
    const QByteArray payload = online ? kOnline : kOffline;
    if (e.payload == payload) return;
    e.payload = payload;
    markLocked(it->second);
    flushLocked();
}

void Client::refreshAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) markLocked(i);
    flushLocked();
}

void Client::publishResult(int station, const QString& label, const QByteArray& json)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Results are not kept for later: without a link they are counted as dropped. They are not
    // retained either, so a later subscriber does not get an old one.
    if (!connected_ || !publishLocked(resultTopic(prefix_, station, label).toUtf8(), json, kStatusQos, false))
        ++figures_.dropped;
}

std::vector<Client::SetRequest> Client::takeSetRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SetRequest> out;
    out.swap(setRequests_);
    return out;
}

LinkFigures Client::figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    LinkFigures f = figures_;
    f.connected = connected_;
    return f;
}

void Client::markLocked(size_t entry)
{
    // An index stands in dirty_ at most once, which bounds the queue by the number of entries
    // however often they change.
    if (entries_[entry].queued) return;
    entries_[entry].queued = true;
    dirty_.push_back(entry);
}

void Client::flushLocked()
{
    // After a connection with 1500 entries, the online status takes one of the 1000 places and 999
    // entries follow; the other 501 wait until published() makes room. A tag's payload is built
    // here, so it shows the latest update.
    while (connected_ && !stopping_ && !dirty_.empty() && outstanding_ < kMaxOutstanding) {
        Entry& e = entries_[dirty_.front()];
        dirty_.pop_front();
        e.queued = false;
        publishLocked(e.topic, e.isTag ? valueJson(e.tag) : e.payload, e.isTag ? kValueQos : kStatusQos, true);
    }
}

bool Client::publishLocked(const QByteArray& topic, const QByteArray& payload, int qos, bool retain, int* mid)
{
    const int rc = mosquitto_publish(mosq_, mid, topic.constData(), payload.size(), payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    // Counted on success alone, since a refused message brings no callback to count it down again.
    ++outstanding_;
    return true;
}

void Client::say(const QString& line) const
{
    if (log) log(line);
}

void Client::onConnect(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connected(rc); }
void Client::onDisconnect(mosquitto*, void* self, int rc) { static_cast<Client*>(self)->disconnected(rc); }
void Client::onPublish(mosquitto*, void* self, int mid) { static_cast<Client*>(self)->published(mid); }
void Client::onLog(mosquitto*, void* self, int level, const char* text)
{
    static_cast<Client*>(self)->logged(level, text);
}
void Client::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    static_cast<Client*>(self)->received(*message);
}

void Client::connected(int rc)
{
    if (rc != 0) {
        sayOnce(QStringLiteral("MQTT: %1 refused the connection: %2")
                    .arg(settings_.url, QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Repeated at every connection, because the broker forgets the subscriptions of a clean
    // session.
    const QByteArray filter = setTopicFilter(prefix_).toUtf8();
    mosquitto_subscribe(mosq_, nullptr, filter.constData(), kStatusQos);
    std::lock_guard<std::mutex> lock(mutex_);
    told_.clear();
    if (everConnected_) ++figures_.reconnects;
    everConnected_ = true;
    connected_ = true;
    // What went before this connection may not have reached the broker.
    outstanding_ = 0;
    publishLocked(statusTopic(prefix_).toUtf8(), kOnline, kStatusQos, true);
    for (size_t i = 0; i < entries_.size(); ++i) markLocked(i);
    flushLocked();
    // log runs with mutex_ held here, so it must not call a method of this client that takes the
    // lock.
    say(QStringLiteral("MQTT: connected to %1 as %2").arg(settings_.url, prefix_));
}

void Client::disconnected(int rc)
{
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was = connected_;
        connected_ = false;
        // Wakes stop(), which has nothing left to wait for once the link is down.
        cv_.notify_all();
        if (stopping_) return;
    }
    if (was)
        say(QStringLiteral("MQTT: connection to %1 lost (%2), reconnecting").arg(settings_.url, reason(rc)));
    else
        sayOnce(QStringLiteral("MQTT: cannot connect to %1 (%2), trying again").arg(settings_.url, reason(rc)));
}

void Client::logged(int level, const char* text)
{
    // The library's errors say why a connection failed (a certificate that
    // does not verify); each is told once until the next connection.
    if (level & MOSQ_LOG_ERR) sayOnce(QStringLiteral("MQTT: %1").arg(QString::fromUtf8(text)));
}

void Client::sayOnce(const QString& line)
{
    {
        // The lock covers told_ alone and is released before say(). Callers must not hold mutex_,
        // which is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        if (told_.contains(line)) return;
        told_ << line;
    }
    say(line);
}

void Client::published(int mid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.sent;
    // connected() resets the count to 0, so a callback for an earlier message must not take it
    // below that.
    if (outstanding_ > 0) --outstanding_;
    if (mid == offlineMid_) {
        offlineMid_ = -1;
        cv_.notify_all();
    }
    flushLocked();
}

void Client::received(const mosquitto_message& message)
{
    SetRequest request;
    if (!parseSetTopic(prefix_, QString::fromUtf8(message.topic), &request.station, &request.label)) return;
    // A retained set message would be obeyed again at every connection.
    if (message.retain) return;
    // The payload has a length and no promised end mark, so payloadlen bounds the read.
    request.text = QString::fromUtf8(static_cast<const char*>(message.payload), message.payloadlen).trimmed();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (setRequests_.size() >= kMaxSetRequests) return;
        setRequests_.push_back(request);
    }
    // Called after the lock is released, so that the handler may call takeSetRequests() itself.
    if (onSetRequest) onSetRequest();
}

}  // namespace mqtt
