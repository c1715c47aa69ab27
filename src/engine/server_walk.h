// How the updater asks its servers for one thing: each server in the order listed (each ask
// already made of its attempts, the download helper's or the request's own), stopping at the
// first that delivers or at a cancel, keeping the code of the last ask. The item downloads, the
// index levels and the version request all walk their servers this way; where they differ is
// the walk's rule.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>

// Where a walk looks for a cancel, and what it answers then.
struct RServerWalk {
  enum class Cancel {
    kNever,          // nothing cancels it (the version request)
    kAfterFailure,   // after an ask that failed: a success stands (the top index)
    kAfterEveryAsk,  // after every ask: a cancel overrides even a success (items, sub-indexes)
  };
  Cancel cancel = Cancel::kNever;
  int32_t cancelled = -1;  // the walk's result when a cancel ended it
  int32_t noServer = -1;   // the walk's result when there is no server to ask
};

// Asks ask(server) of each server in turn: 0 from the first that delivers, rule.cancelled once
// cancelled() says so where the rule looks, else the code of the last ask (rule.noServer when
// there is none). cancelled may log what ended the walk; it is asked at most once.
template <class Servers, class Ask, class Cancelled>
requires requires(Ask ask, Cancelled cancelled, const Servers& servers) {
  { ask(*std::begin(servers)) } -> std::convertible_to<int32_t>;
  { cancelled() } -> std::convertible_to<bool>;
}
int32_t WalkServers(const Servers& servers, const RServerWalk& rule, Ask&& ask,
                    Cancelled&& cancelled) {
  int32_t result = rule.noServer;
  for (const auto& server : servers) {
    result = ask(server);
    const bool look = rule.cancel == RServerWalk::Cancel::kAfterEveryAsk ||
                      (rule.cancel == RServerWalk::Cancel::kAfterFailure && result != 0);
    if (look && cancelled()) return rule.cancelled;
    if (result == 0) break;
  }
  return result;
}
