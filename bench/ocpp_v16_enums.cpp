// Text enumeration look-ups and comparisons. A look-up against its floor, the one comparison of
// the text with the text of the member it names (the check any look-up ends with, without the
// finding); beside it, as a comparison and not a floor, a hash map from the same texts alternated
// with the look-up in one loop (the counter ours_over_unordered_map). A member's comparison with
// a text is one text comparison, the least it can be: it is alternated in one loop with the same
// comparison with the member's text at hand, and the counter member_over_text (1 within the noise)
// shows that the member costs nothing over its text.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/floor.hpp"
#include "bench/paired.hpp"
#include "ocpp/v16/enums.hpp"

namespace {

using dcf::ocpp::v16::ConfigurationKey;
using dcf::ocpp::v16::enum_from_text;
using dcf::ocpp::v16::enum_members;
using dcf::ocpp::v16::wire_text;

// The texts as they arrive: owned strings, every configuration key once.
std::vector<std::string> received_keys() {
  std::vector<std::string> keys;
  for (ConfigurationKey key : enum_members<ConfigurationKey>()) {
    keys.emplace_back(wire_text(key));
  }
  return keys;
}

void BM_EnumFromText(benchmark::State& state) {
  const auto keys = received_keys();
  for (auto _ : state) {
    for (const auto& key : keys) {
      benchmark::DoNotOptimize(enum_from_text<ConfigurationKey>(key));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_EnumFromText);

// Floor: each text compared with the text of its member, whose number is known.
void BM_CompareWithItsMember(benchmark::State& state) {
  const auto keys = received_keys();
  std::vector<std::string_view> texts;
  for (ConfigurationKey key : enum_members<ConfigurationKey>()) {
    texts.push_back(wire_text(key));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      benchmark::DoNotOptimize(std::string_view(keys[i]) == texts[i] ? i : texts.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_CompareWithItsMember);

// A hash map from the same texts to numbers, and the look-up, alternately.
void BM_ComparedWithUnorderedMap(benchmark::State& state) {
  const auto keys = received_keys();
  std::unordered_map<std::string, int> map;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    map.emplace(keys[i], static_cast<int>(i));
  }
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        for (const auto& key : keys) {
          benchmark::DoNotOptimize(map.find(key));
        }
      },
      [&] {
        for (const auto& key : keys) {
          benchmark::DoNotOptimize(enum_from_text<ConfigurationKey>(key));
        }
      });
  state.counters["ours_over_unordered_map"] = times.ratio();
  state.counters["unordered_map_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_ComparedWithUnorderedMap);

// A member compared with each text (the member's text looked up, then compared), and the same
// comparisons with the members' texts at hand, alternately.
void BM_MemberEqualsText(benchmark::State& state) {
  const auto keys = received_keys();
  const auto& members = enum_members<ConfigurationKey>();
  std::vector<ConfigurationKey> chosen;
  std::vector<std::string_view> chosen_texts;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    chosen.push_back(members[(i * 7) % members.size()]);
    chosen_texts.push_back(wire_text(chosen.back()));
  }
  const dcf::bench::PairedTimes times = dcf::bench::paired_loop(
      state,
      [&] {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          std::string_view text = chosen_texts[i];
          benchmark::DoNotOptimize(text);
          benchmark::DoNotOptimize(text == std::string_view(keys[i]));
        }
      },
      [&] {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          ConfigurationKey member = chosen[i];
          benchmark::DoNotOptimize(member);
          benchmark::DoNotOptimize(member == keys[i]);
        }
      });
  state.counters["member_over_text"] = times.ratio();
  state.counters["text_ns"] = times.bare_ns_per(state.iterations());
}
BENCHMARK(BM_MemberEqualsText);

DCF_BENCH_FLOOR(BM_EnumFromText, BM_CompareWithItsMember);

}  // namespace
