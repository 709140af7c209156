// SPDX-License-Identifier: MIT
// The MQTT gateway's publish path apart from the line: one cycle's worth of
// changed values for 10,000 variables (100 stations of 100 variables) handed
// to the host's publisher, against a plain libmosquitto publish loop that
// builds the same payloads by hand and sends them to the same topics of the
// same local broker, in the same run. Both count a message as done when libmosquitto reports it
// sent (QoS 0) or acknowledged (QoS 1). The figure to compare is items_per_second.
//
// The host's publisher runs with raw variables (two words each, the typed
// value the same numbers) and with typed ones over the same two registers
// (a float32 at scale 0.1 with 2 decimals, decoded and rounded for every
// message): the ratio typed / raw is the cost of the typed value.
#include "mqtt/mqtt_gateway.h"
#include "mqtt/mqtt_messages.h"
#include "support/test_broker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <memory>

using namespace os350host;

namespace {

constexpr int stations = 100;
constexpr int perStation = 100;
constexpr int variableCount = stations * perStation;
constexpr int wordsPerVariable = 2;

TestBroker *broker = nullptr;

QList<HostVariable> makeVariables(bool typed = false) {
    QList<HostVariable> vars;
    for (int s = 1; s <= stations; ++s)
        for (int i = 0; i < perStation; ++i) {
            HostVariable v;
            v.name = QStringLiteral("s%1_v%2").arg(s).arg(i);
            v.areaType = 7;
            v.address = i * wordsPerVariable;
            v.addressText = QString::number(v.address + 1);
            v.count = wordsPerVariable;
            v.station = s;
            if (typed) {
                v.format.typed = true;
                v.format.type = ValueType::Float32;
                v.format.scale = 0.1;
                v.format.decimals = 2;
                v.valueCount = 1;
            }
            vars.append(v);
        }
    return vars;
}

QList<int> valuesFor(int variable, int round) {
    return {(variable + round) & 0xFFFF, (variable * 7 + round) & 0xFFFF};
}

bool waitUntil(const std::function<bool()> &done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 60000)
            return false;
        QThread::usleep(200);
    }
    return true;
}

void hostPublisher(benchmark::State &state) {
    const QList<HostVariable> vars = makeVariables(state.range(1) != 0);
    MqttSettings s;
    s.broker.host = QStringLiteral("127.0.0.1");
    s.broker.port = broker->port();
    s.qos = int(state.range(0));
    s.refreshSeconds = 0;
    MqttGateway gateway(s, vars);
    QString error;
    if (!gateway.start(&error) || !waitUntil([&] { return gateway.connected(); })) {
        state.SkipWithError("no broker");
        return;
    }
    const qint64 ts = QDateTime::currentMSecsSinceEpoch();
    int round = 0;
    std::vector<MqttGateway::ValueUpdate> cycle;
    cycle.resize(std::size_t(variableCount));
    for (auto _ : state) {
        ++round;
        // One cycle's values, handed over as the host's reporter does.
        for (int i = 0; i < variableCount; ++i)
            cycle[std::size_t(i)] = {i, valuesFor(i, round), true, ts};
        gateway.reportCycle(cycle);
        if (!waitUntil([&] { return gateway.unsent() == 0; })) {
            state.SkipWithError("messages not sent");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
    gateway.stop();
}

// What the publisher thread does per message apart from handing it over:
// the payloads of one cycle of 10,000 variables. Kind 0: without the typed
// value (the payload before it came); 1: raw variables with it; 2: typed
// float32 variables (decoded, scaled, rounded).
void payloads(benchmark::State &state) {
    const int kind = int(state.range(0));
    const QList<HostVariable> vars = makeVariables(kind == 2);
    std::vector<QList<int>> values = std::vector<QList<int>>(std::size_t(variableCount));
    for (int i = 0; i < variableCount; ++i)
        values[std::size_t(i)] = valuesFor(i, 1);
    const qint64 ts = QDateTime::currentMSecsSinceEpoch();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < variableCount; ++i) {
            const QByteArray p =
                kind == 0 ? mqtt::variablePayload(values[std::size_t(i)], false, true, ts)
                          : mqtt::variablePayload(vars.at(i), values[std::size_t(i)], true, ts);
            bytes += std::size_t(p.size());
            benchmark::DoNotOptimize(p.constData());
        }
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
    state.counters["bytes_per_message"] =
        double(bytes) / double(state.iterations() * variableCount);
}

struct Plain {
    std::atomic<int> done{0};
    std::atomic<bool> connected{false};
};

void plainLoop(benchmark::State &state) {
    const QList<HostVariable> vars = makeVariables();
    const int qos = int(state.range(0));
    Plain plain;
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new(nullptr, true, &plain);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        m, [](mosquitto *, void *p, int rc) { static_cast<Plain *>(p)->connected.store(rc == 0); });
    mosquitto_publish_callback_set(
        m, [](mosquitto *, void *p, int) { static_cast<Plain *>(p)->done.fetch_add(1); });
    if (mosquitto_connect(m, "127.0.0.1", broker->port(), 30) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("no broker");
        mosquitto_destroy(m);
        return;
    }
    mosquitto_loop_start(m);
    waitUntil([&] { return plain.connected.load(); });
    // The same topics the host publishes to, made beforehand; the payloads,
    // the same bytes the host sends, are built by hand inside the timed loop.
    std::vector<QByteArray> topics;
    for (const HostVariable &v : vars)
        topics.push_back(mqtt::variableTopic(QStringLiteral("os350"), v.name).toUtf8());
    const qint64 ts = QDateTime::currentMSecsSinceEpoch();
    int round = 0;
    char payload[96];
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        plain.done.store(0);
        state.ResumeTiming();
        for (int i = 0; i < variableCount; ++i) {
            const QList<int> values = valuesFor(i, round);
            const int n = std::snprintf(payload, sizeof payload,
                                        "{\"fresh\":true,\"ts\":%lld,\"values\":[%d,%d]}",
                                        static_cast<long long>(ts), values[0], values[1]);
            mosquitto_publish(m, nullptr, topics[std::size_t(i)].constData(), n, payload, qos,
                              true);
        }
        if (!waitUntil([&] { return plain.done.load() >= variableCount; })) {
            state.SkipWithError("messages not sent");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * variableCount);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
}

} // namespace

// Arguments: QoS (and for the host: raw 0, typed 1). On a busy machine,
// compare the medians of repetitions run interleaved, as scripts/bench.sh
// does (--benchmark_enable_random_interleaving).
BENCHMARK(payloads)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(plainLoop)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(hostPublisher)
    ->ArgNames({"qos", "typed"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    TestBroker b;
    QString error;
    if (!b.start(&error)) {
        std::fprintf(stderr, "os350-bench-mqtt: %s\n", qPrintable(error));
        return 1;
    }
    broker = &b;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    broker = nullptr;
    return 0;
}
