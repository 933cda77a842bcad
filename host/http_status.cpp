/*
 * Parses the --http argument and runs a cpp-httplib server whose data routes answer from one
 * stored snapshot. publish() replaces that snapshot and current() copies it, both under mutex_,
 * because requests run on the server's own threads. start() registers the routes, binds, then
 * launches the listening thread; stop(), which the destructor also calls, ends and joins it.
 */
#include "http_status.h"

#include <httplib.h>

namespace httpstatus {

// Writes *out only on success, so a refused text leaves the caller's address as it was.
bool parseAddress(const QString& text, Address* out, QString* error)
{
    QString host = QStringLiteral("127.0.0.1");
    QString port = text;
    if (text.startsWith('[')) {
        // "[::1]:9100" has "]:" at index 4: the host is the 3 characters from index 1, "::1", and
        // the port starts at index 6.
        const int close = text.indexOf(QStringLiteral("]:"));
        if (close < 0) {
            *error = QStringLiteral("--http needs PORT, ADDR:PORT or [ADDR6]:PORT, not %1").arg(text);
            return false;
        }
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else if (text.contains(':')) {
        const int colon = text.lastIndexOf(':');
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    bool ok = false;
    const int n = port.toInt(&ok);
    // toInt() clears ok for empty or non-numeric text, so "localhost:" is refused here, as is
    // ":9100" for its empty host. Port 0 passes and lets the kernel choose.
    if (!ok || n < 0 || n > 65535 || host.isEmpty()) {
        *error = QStringLiteral("--http needs PORT, ADDR:PORT or [ADDR6]:PORT with a port 0..65535, not %1").arg(text);
        return false;
    }
    out->host = host;
    out->port = n;
    return true;
}

struct Server::Impl {
    httplib::Server http;
};

Server::Server(Address address, std::function<bool()> healthy)
    : address_(std::move(address)), healthy_(std::move(healthy)), impl_(std::make_unique<Impl>())
{
}

// Destroying a std::thread that is still joinable ends the program, and the handlers use this
// object's members.
Server::~Server() { stop(); }

// Returns a copy, so the handlers convert and send the text after the lock is released and a slow
// client does not hold up publish().
Snapshot Server::current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

void Server::publish(Snapshot snapshot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(snapshot);
}

bool Server::start(QString* error)
{
    httplib::Server& http = impl_->http;
    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(current().metrics.toStdString(), "text/plain; version=0.0.4; charset=utf-8");
    });
    http.Get("/values.json", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(current().valuesJson.toStdString(), "application/json");
    });
    http.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        // Called on a request thread without mutex_, so the callback must tolerate running beside
        // the main thread.
        const bool ok = healthy_();
        res.status = ok ? 200 : 503;
        res.set_content(ok ? "ok\n" : "the exchange loop makes no progress\n", "text/plain");
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(statusPage(), "text/html; charset=utf-8");
    });
    const std::string host = address_.host.toStdString();
    // bind_to_any_port() returns the chosen port or -1, while bind_to_port() returns only a bool;
    // both are brought to one form, with -1 for failure.
    port_ = address_.port == 0 ? http.bind_to_any_port(host)
                               : (http.bind_to_port(host, address_.port) ? address_.port : -1);
    if (port_ < 0) {
        *error = QStringLiteral("--http: cannot listen on %1:%2").arg(address_.host).arg(address_.port);
        return false;
    }
    // Binding came first, on the caller's thread, so a port in use is reported by start() and
    // port() is already set when it returns.
    thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
    return true;
}

void Server::stop()
{
    // Not joinable when start() failed or was never called, or after an earlier stop().
    if (!thread_.joinable()) return;
    impl_->http.stop();
    thread_.join();
}

// The script relies on the key names in /values.json. A tag's quality doubles as its CSS class, so
// a new quality word shows unstyled until it gets a rule. When a fetch fails, the tables keep
// their last rows and only the bottom line changes.
const char* statusPage()
{
    return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>morvatic-host</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; } th, td { padding: 2px 10px; text-align: left; border-bottom: 1px solid #ddd; }
td.value { font-family: monospace; text-align: right; }
.good { color: #176117; } .stale, .failed, .demoted, .never { color: #a33; font-weight: bold; }
#age { color: #777; }
</style></head>
<body>
<h1>morvatic-host <span id="line"></span></h1>
<p id="figures">loading&hellip;</p>
<h2>Stations</h2>
<table id="stations"><thead><tr><th>station</th><th>state</th><th>frames</th><th>good</th><th>loss %</th><th>last failure</th></tr></thead><tbody></tbody></table>
<h2>Tags</h2>
<table id="tags"><thead><tr><th>label</th><th>station</th><th>reference</th><th>value</th><th>unit</th><th>quality</th><th>age (s)</th></tr></thead><tbody></tbody></table>
<p id="age"></p>
<script>
function shown(v) { return Array.isArray(v) ? v.join(', ') : String(v); }
function cell(row, text, cls) { const td = row.insertCell(); td.textContent = text; if (cls) td.className = cls; }
function fill(id, items, cells) {
  const body = document.querySelector('#' + id + ' tbody');
  body.replaceChildren();
  for (const item of items) cells(body.insertRow(), item);
}
async function refresh() {
  try {
    const r = await fetch('/values.json', {cache: 'no-store'});
    const v = await r.json();
    document.getElementById('line').textContent = v.line.device;
    document.getElementById('figures').textContent = 'cycles ' + v.line.cycles + ', frames ' + v.line.frames +
      ', good replies ' + v.line.good + ', device ' + (v.line.up ? 'up' : 'lost');
    fill('stations', v.stations, (row, s) => {
      cell(row, s.station); cell(row, s.demoted ? 'demoted' : 'on scan', s.demoted ? 'demoted' : 'good');
      cell(row, s.frames); cell(row, s.good); cell(row, s.loss.toFixed(1)); cell(row, s.last_failure || '');
    });
    fill('tags', v.tags, (row, t) => {
      cell(row, t.label); cell(row, t.station); cell(row, t.reference);
      cell(row, t.quality === 'never' ? '-' : shown(t.value), 'value'); cell(row, t.unit || '');
      cell(row, t.quality, t.quality); cell(row, t.age === null ? '-' : t.age.toFixed(1));
    });
    document.getElementById('age').textContent = 'as of ' + v.time;
  } catch (e) {
    document.getElementById('age').textContent = 'no answer from the host: ' + e;
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body></html>
)";
}

}  // namespace httpstatus
