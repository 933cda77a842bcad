// --http: a read-only HTTP endpoint on the host. It serves what the main
// thread published at its last tick, so a request never starts bus traffic:
//   /metrics      the --metrics text
//   /values.json  every tag with its station, reference, value, quality, age and unit
//   /health       200 while the exchange loop makes progress, 503 otherwise
//   /             a status page that refreshes itself from /values.json
// Everything is served from the binary; there are no write endpoints.
#ifndef MORVATIC_HOST_HTTP_STATUS_H
#define MORVATIC_HOST_HTTP_STATUS_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace httpstatus {

// Where to listen: "PORT" binds to loopback, "ADDR:PORT" or "[ADDR6]:PORT"
// to that address. False with the reason.
struct Address {
    QString host;
    int port = 0;
};
bool parseAddress(const QString& text, Address* out, QString* error);

// What the pages show, made by the main thread at each tick.
struct Snapshot {
    QByteArray metrics;     // the Prometheus text
    QByteArray valuesJson;  // see valuesJson() in report.h
};

class Server {
public:
    // healthy: whether the exchange loop makes progress, asked at each /health.
    Server(Address address, std::function<bool()> healthy);
    ~Server();

    // Binds and starts serving on a thread of its own; false with the reason.
    bool start(QString* error);
    void publish(Snapshot snapshot);
    void stop();
    // The port bound (the one asked for, or the one the kernel chose for 0).
    int port() const { return port_; }

private:
    struct Impl;
    Snapshot current() const;

    Address address_;
    std::function<bool()> healthy_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Snapshot snapshot_;
    int port_ = 0;
};

// The status page, with its script inline.
const char* statusPage();

}  // namespace httpstatus

#endif
