// Set messages from MQTT made into writes: refused at once when the tag is
// unknown, not allowed or the value does not fit, otherwise made one at a
// time through the host's jobs (the write, then its read-back), and answered
// on the tag's result topic.
#ifndef MORVATIC_HOST_MQTT_WRITES_H
#define MORVATIC_HOST_MQTT_WRITES_H

#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "jobs.h"
#include "mqtt_client.h"
#include "options.h"
#include "tags.h"

#include <deque>
#include <memory>
#include <vector>

class MqttWrites {
public:
    MqttWrites(const options::Options& opt, const std::vector<tags::Tag>& tagList, const DriverApi& api,
               ComInfo& settings, Console& console, Exchange& exchange, const ExchangeStats& stats,
               mqtt::Client& client);
    ~MqttWrites();

    // Takes the set messages that came; refuses the ones that cannot be made.
    void take(const std::vector<mqtt::Client::SetRequest>& requests);
    // Starts the next write once mayStart (the first read cycle is done and
    // the host's own requests are over), answers the one in hand when it is
    // done.
    void step(bool mayStart);
    void onFinished(const Finished& f);
    void onCompletion(const Completion& c);
    // No write waits or is in hand.
    bool idle() const { return pending_.empty() && !current_; }

private:
    struct Pending {
        size_t tag;
        QString text;
    };
    // One write in hand: its options (the --write it would be) and its jobs.
    struct Current {
        size_t tag;
        std::unique_ptr<options::Options> opt;
        std::unique_ptr<Jobs> jobs;
    };

    bool findTag(int station, const QString& label, size_t* index) const;
    int stationOf(const tags::Tag& tag) const;
    void answer(size_t tag, bool ok, const QStringList& readBack, const QString& reason);
    void refuse(int station, const QString& label, const QString& reason);
    void startNext();
    void finishCurrent();

    const options::Options& opt_;
    const std::vector<tags::Tag>& tags_;
    const DriverApi& api_;
    ComInfo& settings_;
    Console& console_;
    Exchange& exchange_;
    const ExchangeStats& stats_;
    mqtt::Client& client_;
    std::deque<Pending> pending_;
    std::unique_ptr<Current> current_;
};

#endif
