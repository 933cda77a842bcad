// morvatic-host: the reference host of libMorvatic.so.1. It loads the library
// with dlopen, owns the settings record, runs the exchange on its own thread,
// shows the values from another, and makes writes and one-shot reads.
#include "driver_api.h"
#include "host.h"
#include "tag_load.h"
#include "http_status.h"
#include "live_files.h"
#include "options.h"
#include "tags.h"
#include "tcp_transport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <csignal>

namespace {

using options::Options;
using tags::Tag;

extern "C" void onSignal(int) { gInterrupted = true; }

// Every output file can be written, so that a wrong path ends the start
// rather than the run.
bool checkOutputs(const Options& opt, QString* error)
{
    const std::pair<const QString&, bool> outputs[] = {
        {opt.statsFile, false}, {opt.valuesFile, false}, {opt.metricsFile, false}, {opt.recordFile, true}};
    for (const auto& [file, append] : outputs)
        if (!file.isEmpty() && !checkWritable(file, append, error)) return false;
    return true;
}

// --check: the configuration holds; nothing was opened but the tag file
// and the output files' folders.
int reportChecked(const Options& opt, const std::vector<Tag>& tagList)
{
    QList<int> stations;
    for (const Tag& t : tagList)
        if (!stations.contains(t.station)) stations << t.station;
    std::printf("morvatic-host: configuration OK: %d tags on %d stations, device %s\n", int(tagList.size()),
                int(stations.size()), qPrintable(opt.device));
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    Options opt;
    QString error;
    if (!options::parse(args, &opt, &error)) return fail(kUsage, error);
    if (opt.help) {
        std::fputs(qPrintable(options::helpText(QFileInfo(app.applicationFilePath()).fileName())), stdout);
        return kOk;
    }
    if (opt.version) {
        std::printf("morvatic-host %s\n", MORVATIC_VERSION);
        return kOk;
    }
    // QSerialPort takes a name without a slash for /dev/NAME; a file of that
    // name here is meant instead.
    if (!opt.modbusTcp && !opt.device.contains('/') && QFileInfo::exists(opt.device)) opt.device = "./" + opt.device;
    TcpAddress tcp;
    if (isTcpDevice(opt.device) && !parseTcpAddress(opt.device, &tcp, &error)) return fail(kUsage, error);

    if (!checkOutputs(opt, &error)) return fail(kUsage, error);
    httpstatus::Address httpAddress;
    if (!opt.http.isEmpty() && !httpstatus::parseAddress(opt.http, &httpAddress, &error)) return fail(kUsage, error);

    std::vector<Tag> tagList;
    int code = kOk;
    if (!loadTags(opt, &tagList, &code, &error)) return fail(code, error);
    if (!settleStation(tagList, &opt, &error)) return fail(kBadTags, error);
    if (opt.check) return reportChecked(opt, tagList);

    DriverApi api;
    if (!api.load(opt.library, app.applicationFilePath(), &error)) return fail(kNoLibrary, error);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    {
        Host host(opt, std::move(tagList), api);
        code = host.run();
    }
    // The library stays loaded to the end: the driver object's destructor
    // runs at process exit, after every thread of ours has stopped.
    return code;
}
