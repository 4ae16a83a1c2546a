#pragma once
// The figures the benchmarks report beside their own: percentiles, the load average, and the
// machine's stalls during a latency run with the latency once they are taken out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench/machine_stalls.hpp"

namespace vazodizovo::bench {

inline double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Nearest rank, p in [0, 1]; 0 without values.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Each path's length, in milliseconds.
inline std::vector<double> lengthsMs(const std::vector<MachineStalls::Interval>& paths) {
    std::vector<double> ms;
    ms.reserve(paths.size());
    for (const auto& p : paths) {
        ms.push_back(double(p.to - p.from) / 1000.0);
    }
    return ms;
}

// The machine's own stalls during a run, and the p99 latency once the time the machine spent
// stalled inside each picture's path is taken out of it: what this code does, apart from what
// the machine does to every program on it. `paths`: each picture's start and end.
inline void reportMachineStalls(benchmark::State& state, const MachineStalls& machine,
                                const std::vector<MachineStalls::Interval>& paths, double wall) {
    if (!machine.valid()) {
        return;  // without real-time watchers the figures would count our own load
    }
    auto stalls = machine.intervals();
    double stalledMs = 0;
    for (const auto& s : stalls) {
        stalledMs += double(s.to - s.from) / 1000.0;
    }
    std::vector<double> less = lengthsMs(paths);
    int met = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto lost = MachineStalls::overlap(stalls, paths[i].from, paths[i].to);
        met += lost > 0;
        less[i] -= double(lost) / 1000.0;
    }
    state.counters["machine_stalls_per_s"] = double(stalls.size()) / wall;
    state.counters["machine_stalled_ms_per_s"] = stalledMs / wall;
    state.counters["pictures_meeting_a_stall"] = met;
    state.counters["latency_p99_less_stalls_ms"] = percentile(less, 0.99);
}

}  // namespace vazodizovo::bench
