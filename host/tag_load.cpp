/*
 * Builds the list of tags to poll and checks it before use. loadTags reads the file, adds the
 * command line's tags where needed, then tests topic names and register reach over the joined
 * list, stopping at the first failure. settleStation takes such a list and needs at least one tag
 * in it, because it reads the first station.
 */
#include "tag_load.h"

#include "host.h"
#include "mqtt_format.h"

#include <algorithm>

using options::Options;
using tags::Tag;

bool loadTags(const Options& opt, std::vector<Tag>* tagList, int* code, QString* error)
{
    *code = kBadTags;
    if (!opt.tagsFile.isEmpty() && !tags::readTagFile(opt.tagsFile, tagList, error)) return false;
    // A byte order given with the type in the file wins; the run's word order fills in the tags
    // without one.
    for (Tag& t : *tagList)
        if (!t.byteOrderGiven) t.byteOrder = tags::byteOrderOf(opt.wordOrder);
    if (tagList->empty() || !opt.writeValues.isEmpty()) {
        *code = kUsage;
        std::vector<Tag> fromOptions;
        if (!options::commandLineTags(opt, &fromOptions, error)) return false;
        for (const Tag& tag : fromOptions) {
            if (!options::commandLineReachable(opt, tag, error)) return false;
            // tagList already holds the tags pushed earlier in this loop, so two command-line tags
            // cannot share a label either.
            for (const Tag& t : *tagList) {
                if (t.label != tag.label) continue;
                *error = QStringLiteral("tag label %1 is taken").arg(tag.label);
                return false;
            }
            tagList->push_back(tag);
        }
    }
    // A label is one level of a tag's MQTT topics.
    for (const Tag& t : *tagList) {
        if (!opt.mqtt.enabled() || mqtt::fitsTopicLevel(t.label)) continue;
        *code = kBadTags;
        *error = QStringLiteral("%1:%2: label %3 cannot be an MQTT topic level (no \"+\", \"#\" or \"/\")")
                     .arg(opt.tagsFile)
                     .arg(t.line)
                     .arg(t.label);
        return false;
    }
    // Remote frames carry the bit or word number without a base.
    for (const Tag& t : *tagList) {
        if (t.line == 0 || opt.remote || tags::readReachable(t, opt.deviceMap, opt.wireWrap, error)) continue;
        *code = kBadTags;
        *error = QStringLiteral("%1:%2: %3").arg(opt.tagsFile).arg(t.line).arg(*error);
        return false;
    }
    return true;
}

bool settleStation(const std::vector<Tag>& tagList, Options* opt, QString* error)
{
    if (opt->multiStation) return true;
    QList<int> stations;
    for (const Tag& t : tagList)
        if (!stations.contains(t.station)) stations << t.station;
    std::sort(stations.begin(), stations.end());
    if (stations.size() > 1) {
        QStringList names;
        for (int s : stations) names << QString::number(s);
        *error = QStringLiteral("the tags name stations %1: add --multi-station").arg(names.join(", "));
        return false;
    }
    if (opt->slaveGiven && stations[0] != opt->slave) {
        *error = QStringLiteral("the tags name station %1 but -a gives %2").arg(stations[0]).arg(opt->slave);
        return false;
    }
    opt->slave = stations[0];
    return true;
}
