// SPDX-License-Identifier: MIT
// End to end with the simulated PLC: the time from a value changing in the
// station's memory to its MQTT message reaching a subscriber, against the
// host's cycle time. The host (session, gateway, MQTT client) runs in this
// process against a mosquitto broker started here; a changer thread writes
// a new value into a holding register of the simulated PLC at random moments
// and notes the time, the subscriber notes when the message carrying that
// value arrives. One clock for both. Prints the median and 99th percentile.
#include "input/variable_file.h"
#include "line/links.h"
#include "mqtt/mqtt_gateway.h"
#include "mqtt/mqtt_reporter.h"
#include "run/driver_api.h"
#include "run/session.h"
#include "simulated/simulated_plc.h"
#include "support/mqtt_probe.h"
#include "support/test_broker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace os350host;

namespace {

// Cycle times, from the session's own reports.
class CycleTimes : public Reporter {
  public:
    std::vector<double> ms;
    void cycle(const CycleReport &r, const VariableSource &) override { ms.push_back(r.ms); }
    void failure(const FailureReport &) override {}
    void write(const WriteReport &) override {}
    void once(const OnceReport &) override {}
    void trace(const TraceReport &) override {}
    void station(const StationReport &) override {}
    void link(const LinkReport &) override {}
    void notice(const QString &) override {}
    void summary(const SummaryReport &) override {}
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

int measure(int intervalMs, int changes, int qos) {
    TestBroker broker;
    QString error;
    if (!broker.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QList<HostVariable> variables;
    if (!readVariableFile(QStringLiteral(OS350_EXAMPLE_VARIABLES), 1, &variables, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    DriverApi api;
    if (!api.load(QStringLiteral(OS350_LIBRARY_PATH), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    SimulatedPlc plc{SimulatedPlcOptions()};
    if (!plc.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    PtyLink link(plc.takeMasterFd(), QStringLiteral("simulated PLC"));
    SessionOptions options;
    options.intervalMs = intervalMs;
    options.timing.replyTimeoutMs = 1000;
    CycleTimes cycles;
    FanOut fan;
    fan.add(&cycles);
    Session session(api, link, variables, options, fan);
    if (!session.prepare(&error))
        return 1;
    MqttSettings s;
    s.broker.host = QStringLiteral("127.0.0.1");
    s.broker.port = broker.port();
    s.qos = qos;
    MqttGateway gateway(s, variables);
    MqttReporter sink(gateway, session, variables, 1, false);
    gateway.setRequests(&sink);
    fan.add(&sink);
    if (!gateway.start(&error))
        return 1;

    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::map<int, Clock::time_point> changedAt;
    std::vector<double> latencies;
    MqttProbe probe;
    std::atomic<bool> stop{false};
    std::thread run([&] { session.run(stop); });
    if (!probe.connect(broker.port(), QStringLiteral("os350/var/data"))) {
        std::fprintf(stderr, "no subscription\n");
        stop = true;
        run.join();
        return 1;
    }
    probe.waitForTopic(QStringLiteral("os350/var/data"), 1, 20000);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(5, 40);
    int seen = 0;
    for (int k = 1; k <= changes; ++k) {
        const int value = 20000 + k;
        {
            std::lock_guard<std::mutex> lock(mutex);
            changedAt[value] = Clock::now();
        }
        plc.setHolding(1, 0, quint16(value)); // the first register of "data"
        // Wait for it (and for some random time), noting arrivals.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            const auto messages = probe.messages();
            bool arrived = false;
            for (; seen < messages.size(); ++seen) {
                const MqttProbe::Message &m = messages.at(seen);
                const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
                const int v = o.value(QStringLiteral("values")).toArray().at(0).toInt();
                std::lock_guard<std::mutex> lock(mutex);
                const auto it = changedAt.find(v);
                if (it == changedAt.end())
                    continue;
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(m.at - it->second).count());
                changedAt.erase(it);
                arrived = arrived || v == value;
            }
            if (arrived)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    stop = true;
    run.join();
    gateway.stop();
    std::printf("interval %4d ms, QoS %d: %zu changes seen of %d; cycle median %.2f ms; "
                "latency median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                intervalMs, qos, latencies.size(), changes, percentile(cycles.ms, 0.5),
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    int rc = 0;
    for (int interval : {0, 20, 100})
        rc |= measure(interval, changes, 0);
    rc |= measure(0, changes, 1);
    return rc;
}
