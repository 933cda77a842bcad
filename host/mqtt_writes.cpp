/*
 * Takes set messages through a queue into one write at a time and publishes a result for a write
 * when it ends. take checks and queues, step starts the oldest waiting write and later answers it,
 * and onFinished and onCompletion pass the driver's events to the write in hand. step has to be
 * called again and again: an event alone does not finish a write, since the deadlines and the end
 * of the jobs are looked at under step.
 */
#include "mqtt_writes.h"

#include "image.h"

using tags::Tag;

namespace {

// Writes waiting behind the one in hand; more are refused.
constexpr size_t kMaxPending = 64;

}  // namespace

MqttWrites::MqttWrites(const options::Options& opt, const std::vector<Tag>& tagList, const DriverApi& api,
                       ComInfo& settings, Console& console, Exchange& exchange, const ExchangeStats& stats,
                       mqtt::Client& client)
    : opt_(opt), tags_(tagList), api_(api), settings_(settings), console_(console), exchange_(exchange), stats_(stats),
      client_(client)
{
}

MqttWrites::~MqttWrites() = default;

// Without multiStation every tag belongs to the one slave address, whatever station it names
// itself; set topics are matched against this number.
int MqttWrites::stationOf(const Tag& tag) const { return opt_.multiStation ? tag.station : opt_.slave; }

bool MqttWrites::findTag(int station, const QString& label, size_t* index) const
{
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i].label != label || stationOf(tags_[i]) != station) continue;
        *index = i;
        return true;
    }
    return false;
}

void MqttWrites::refuse(int station, const QString& label, const QString& reason)
{
    console_.message(QStringLiteral("MQTT: set %1/%2 refused: %3").arg(station).arg(label, reason));
    client_.publishResult(station, label, mqtt::resultJson(false, {}, reason));
}

void MqttWrites::answer(size_t tag, bool ok, const QStringList& readBack, const QString& reason)
{
    client_.publishResult(stationOf(tags_[tag]), tags_[tag].label, mqtt::resultJson(ok, readBack, reason));
}

void MqttWrites::take(const std::vector<mqtt::Client::SetRequest>& requests)
{
    for (const mqtt::Client::SetRequest& r : requests) {
        size_t tag = 0;
        if (!findTag(r.station, r.label, &tag)) {
            refuse(r.station, r.label, QStringLiteral("no tag %1 on station %2").arg(r.label).arg(r.station));
            continue;
        }
        if (!opt_.mqtt.writable.contains(r.label)) {
            refuse(r.station, r.label, QStringLiteral("%1 is not writable over MQTT (--mqtt-writable)").arg(r.label));
            continue;
        }
        QByteArray bytes;
        QString error;
        // The encoded bytes are thrown away: this is a trial, so that a value that does not fit is
        // refused now and not after its wait. The queue keeps the text, which startNext puts into
        // a --write.
        if (r.text.isEmpty() || !tags::encodeValues(tags_[tag], r.text.split(','), &bytes, &error)) {
            refuse(r.station, r.label, r.text.isEmpty() ? QStringLiteral("no value") : error);
            continue;
        }
        if (pending_.size() >= kMaxPending) {
            refuse(r.station, r.label, QStringLiteral("%1 writes are waiting already").arg(kMaxPending));
            continue;
        }
        pending_.push_back({tag, r.text});
    }
}

void MqttWrites::step(bool mayStart)
{
    if (current_) {
        current_->jobs->checkDeadlines();
        // Finishing comes before starting, so one call can answer a write and start the next.
        if (current_->jobs->allDone()) finishCurrent();
    }
    if (!current_ && mayStart && !pending_.empty()) startNext();
}

// The write goes as --write LABEL=TEXT would, with its own jobs; only one is
// in hand at a time, so that the driver's request ids of two never meet.
void MqttWrites::startNext()
{
    const Pending p = pending_.front();
    pending_.pop_front();
    auto current = std::make_unique<Current>();
    current->tag = p.tag;
    // A copy of its own, because the writes are replaced. The values from the command line and the
    // one-shot reads are cleared below, so that these jobs do not make them a second time.
    current->opt = std::make_unique<options::Options>(opt_);
    current->opt->writes = QStringList{tags_[p.tag].label + '=' + p.text};
    current->opt->writeValues.clear();
    current->opt->onceReads.clear();
    current->jobs = std::make_unique<Jobs>(*current->opt, tags_, api_, settings_, console_, exchange_, stats_);
    QString error;
    // current_ is still empty here, so after a refusal the next waiting write can start at the
    // next step.
    if (!current->jobs->add(&error)) {
        answer(p.tag, false, {}, error);
        return;
    }
    current->jobs->startWrites();
    current_ = std::move(current);
    if (current_->jobs->allDone()) finishCurrent();
}

void MqttWrites::finishCurrent()
{
    const Tag& tag = tags_[current_->tag];
    const bool ok = current_->jobs->failures() == 0;
    if (!ok)
        answer(current_->tag, false, {}, current_->jobs->firstFailure());
    else if (tags::readsOtherTable(tag.area))
        answer(current_->tag, true, {},
               QStringLiteral("acknowledged; area %1 is read from another table: not read back")
                   .arg(tags::areaName(tag.area)));
    else
        answer(current_->tag, true, tags::formatValues(tag, readTagBytes(api_, tag)), QString());
    // Comes last, because the answers above still read current_; from here on the next write may
    // start.
    current_.reset();
}

void MqttWrites::onFinished(const Finished& f)
{
    if (current_) current_->jobs->onFinished(f);
}

void MqttWrites::onCompletion(const Completion& c)
{
    if (current_) current_->jobs->onCompletion(c);
}
