// Latency of each library call the simulation makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace dcfcard {

class Latencies {
  public:
    // Runs call() and files its duration under `name`; returns what call() returns.
    template <class Call>
    decltype(auto) time(const char *name, Call &&call) {
        auto start = std::chrono::steady_clock::now();
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            add(name, std::chrono::steady_clock::now() - start);
        } else {
            decltype(auto) result = call();
            add(name, std::chrono::steady_clock::now() - start);
            return result;
        }
    }

    struct Row {
        std::string name;
        std::size_t calls;
        double medianMicros;
        double p99Micros;
        double maxMicros;
    };
    // One row per function, by name.
    std::vector<Row> rows() const;
    // The table of rows.
    void print(std::ostream &out) const;

  private:
    void add(const char *name, std::chrono::steady_clock::duration elapsed);
    std::map<std::string, std::vector<int64_t>> samples_;  // nanoseconds
};

}  // namespace dcfcard
