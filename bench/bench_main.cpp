// SPDX-License-Identifier: MIT
// Runs every benchmark, then prints the ratios the targets are stated in:
// each from the medians of the repetitions of one run
// (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Passes the results on to the console output and keeps each benchmark's seconds per iteration and
// counters, keyed by run name, so that main can work out ratios once all runs are over. ReportRuns
// fills the two maps; seconds(), counter() and has() only read them, so they are of use only after
// RunSpecifiedBenchmarks has returned.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Decided afresh for each call: if the batch holds any single repetition, its aggregates
        // are skipped, otherwise its median is taken. A median that comes in a batch of its own
        // after its repetitions is stored beside them and does no harm: 1, 2, 4 has the median 2,
        // and so has 1, 2, 2, 4.
        bool repetitions = false;
        for (const Run &run : runs)
            repetitions = repetitions || run.run_type == Run::RT_Iteration;
        for (const Run &run : runs) {
            // Each repetition, or only the median when the repetitions are not
            // reported one by one.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Mean, standard deviation and other aggregates fall out here, since they are not
            // samples of the time. The test for zero iterations also protects the division below.
            if (!(repetitions ? run.run_type == Run::RT_Iteration : median) || run.iterations == 0)
                continue;
            // The run name carries the arguments but no aggregate suffix, so a median lands under
            // the same key as its repetitions, such as "BM_Exchange/manyStations:0".
            const std::string name = run.run_name.str();
            seconds_[name].push_back(run.real_accumulated_time / double(run.iterations));
            // Counters share one map under "<run name> <counter name>"; counter() must build its
            // key in the same way.
            for (const auto &counter : run.counters)
                counters_[name + " " + counter.first].push_back(counter.second.value);
        }
    }

    // Median seconds per iteration of one benchmark, or 0 if it did not run.
    double seconds(const std::string &name) const { return median(seconds_, name); }
    double counter(const std::string &name, const std::string &counter) const {
        return median(counters_, name + " " + counter);
    }
    // Tells a benchmark that was filtered out or gave no usable run from one with a time. Callers
    // ask this first because seconds() answers 0 for a missing name, which would end up as a
    // divisor.
    bool has(const std::string &name) const { return seconds_.count(name) != 0; }

  private:
    static double median(const std::map<std::string, std::vector<double>> &all,
                         const std::string &name) {
        const auto found = all.find(name);
        if (found == all.end() || found->second.empty())
            return 0;
        // Sorted in a copy, because the stored samples are reached through a const reference.
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        // An even number of samples gives the mean of the middle two: 1, 3, 5, 9 gives 4.
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, std::vector<double>> counters_;
};

// Prints a / b after dividing each time by its own work per iteration (perA, perB). For instance 2
// ms for 100,000 variables is 20 ns each, 10 us for 1,000 is 10 ns each, and the line shows 2.00.
// The target is only printed beside the value, not enforced. If either benchmark did not run, the
// line is left out.
void ratio(const RatioReporter &r, const char *what, const std::string &a, double perA,
           const std::string &b, double perB, double target) {
    if (!r.has(a) || !r.has(b))
        return;
    const double value = (r.seconds(a) / perA) / (r.seconds(b) / perB);
    std::printf("  %-58s %6.2f  (target <= %.2f)\n", what, value, target);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken its own flags out of argv, so whatever is left is a mistyped option and
    // ends the program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nRatios (medians of the repetitions):\n");
    // The names here and below must match the registered ones exactly, with the ArgName part and
    // the argument. After a rename the line simply disappears from the output, without an error.
    ratio(reporter, "exchange / hand-written minimum", "BM_Exchange/manyStations:0", 1,
          "BM_ExchangeMinimum", 1, 1.25);
    if (reporter.has("BM_ExchangeMinimumWithoutLocks") &&
        reporter.has("BM_Exchange/manyStations:0"))
        std::printf("  %-58s %6.2f\n", "(exchange / minimum without its locks, for comparison)",
                    reporter.seconds("BM_Exchange/manyStations:0") /
                        reporter.seconds("BM_ExchangeMinimumWithoutLocks"));
    ratio(reporter, "exchange, several stations / one station", "BM_Exchange/manyStations:1", 1,
          "BM_Exchange/manyStations:0", 1, 1.5);
    ratio(reporter, "exchange, 1,000 items / 1 item in the read list",
          "BM_ExchangeListLength/items:1000", 1, "BM_ExchangeListLength/items:1", 1, 1.3);
    ratio(reporter, "rebuild per variable, one station, 100,000 / 1,000",
          "BM_RebuildOneStation/100000", 100000, "BM_RebuildOneStation/1000", 1000, 1.3);
    ratio(reporter, "rebuild per variable, several stations, 100,000 / 1,000",
          "BM_RebuildManyStations/100000", 100000, "BM_RebuildManyStations/1000", 1000, 1.3);
    // Each rebuild beside its memory floor: the ratio of reading the same
    // variables and writing as many records by hand, and the nanoseconds per
    // variable each grows by.
    for (const char *mode : {"OneStation", "ManyStations"}) {
        const std::string rebuild = std::string("BM_Rebuild") + mode;
        const std::string floor = std::string("BM_RebuildFloor") + mode;
        if (!reporter.has(rebuild + "/100000") || !reporter.has(floor + "/100000"))
            continue;
        // Seconds per variable at each size; the factor 1e9 in the output turns the differences
        // into nanoseconds. With 10 ns at 1,000 and 13 ns at 100,000 the line shows 1.30 and a
        // growth of 3.0 ns.
        const double small = reporter.seconds(rebuild + "/1000") / 1000,
                     large = reporter.seconds(rebuild + "/100000") / 100000;
        const double floorSmall = reporter.seconds(floor + "/1000") / 1000,
                     floorLarge = reporter.seconds(floor + "/100000") / 100000;
        std::printf("  %-58s %6.2f  (memory floor %.2f; grows by %.1f ns, floor by %.1f ns)\n",
                    (std::string("rebuild per variable, ") +
                     (mode[0] == 'O' ? "one station" : "several stations") + ", 100,000 / 1,000")
                        .c_str(),
                    large / small, floorLarge / floorSmall, (large - small) * 1e9,
                    (floorLarge - floorSmall) * 1e9);
    }
    // Each rebuild fresh (a new driver each time) beside the warm one that
    // reuses its list and working storage.
    for (const char *mode : {"OneStation", "ManyStations"})
        for (const char *n : {"1000", "100000"}) {
            const std::string warm = std::string("BM_Rebuild") + mode + "/" + n;
            const std::string cold = std::string("BM_RebuildCold") + mode + "/" + n;
            // Both sides handle the same number of variables, so the times are divided directly,
            // without a per-variable step.
            if (reporter.has(warm) && reporter.has(cold))
                std::printf("  %-58s %6.2f\n",
                            (std::string("rebuild cold / warm, ") +
                             (mode[0] == 'O' ? "one station, " : "several stations, ") +
                             (std::string(n) == "100000" ? "100,000" : "1,000") + " variables")
                                .c_str(),
                            reporter.seconds(cold) / reporter.seconds(warm));
        }
    ratio(reporter, "GetRegisterData, 100,000 / 1,000 station blocks",
          "BM_GetWordManyBlocks/100000", 1, "BM_GetWordManyBlocks/1000", 1, 1.3);
    // The same read against the memory floor: the ratio of plain dependent
    // loads into arrays of the same sizes, and the nanoseconds each grows by.
    for (const char *pattern : {"", "HostOrder"}) {
        // The empty pattern gives BM_GetWordManyBlocks and BM_GetWordFloor; "HostOrder" gives
        // BM_GetWordHostOrder and BM_GetWordHostOrderFloor.
        const std::string read = std::string("BM_GetWord") + (*pattern ? pattern : "ManyBlocks");
        const std::string floor = std::string("BM_GetWord") + pattern + "Floor";
        if (!reporter.has(read + "/100000") || !reporter.has(floor + "/100000"))
            continue;
        // Growth of a whole iteration, not divided by the number of blocks as the rebuild times
        // are by their variables.
        const double readGrowth =
            reporter.seconds(read + "/100000") - reporter.seconds(read + "/1000");
        const double floorGrowth =
            reporter.seconds(floor + "/100000") - reporter.seconds(floor + "/1000");
        std::printf("  %-58s %6.2f  (memory floor %.2f; grows by %.1f ns, floor by %.1f ns)\n",
                    (std::string("GetRegisterData") + (*pattern ? ", host order" : "") +
                     ", 100,000 / 1,000 blocks")
                        .c_str(),
                    reporter.seconds(read + "/100000") / reporter.seconds(read + "/1000"),
                    reporter.seconds(floor + "/100000") / reporter.seconds(floor + "/1000"),
                    readGrowth * 1e9, floorGrowth * 1e9);
        const std::string chained = floor + "Chained";
        // The chained floor is optional: without it only this extra line is missing.
        if (reporter.has(chained + "/100000"))
            std::printf(
                "  %-58s %6.2f  (grows by %.1f ns)\n",
                (std::string("memory floor") + (*pattern ? ", host order" : "") +
                 ", chained reads, 100,000 / 1,000 blocks")
                    .c_str(),
                reporter.seconds(chained + "/100000") / reporter.seconds(chained + "/1000"),
                (reporter.seconds(chained + "/100000") - reporter.seconds(chained + "/1000")) *
                    1e9);
    }
    for (const char *mode : {"0", "1"}) {
        // The counter is already an average over the iterations of a run, so a rare allocation
        // shows as a fraction, and anything under 0.005 prints as 0.00.
        const std::string name = std::string("BM_ExchangeAllocations/manyStations:") + mode;
        if (reporter.has(name))
            std::printf("  heap allocations per exchange, %-27s %6.2f  (target 0)\n",
                        mode[0] == '0' ? "one station" : "several stations",
                        reporter.counter(name, "allocsPerExchange"));
    }
    // A missed target does not change the exit status; the ratios have to be read from the output.
    return 0;
}
