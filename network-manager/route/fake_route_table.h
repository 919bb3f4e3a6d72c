#pragma once

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "network-manager/route/route_change_listener.h"
#include "network-manager/route/route_table.h"

namespace wm::nm {

// An in-memory RouteTable and its change listener, for tests. It answers as the plugin's table
// does: a second route with the same destination and prefix is refused with EEXIST (of the same
// metric only when the add names one), deleting a missing one with ESRCH, and every add and delete
// it performs is reported on its change streams.
class FakeRouteTable final : public RouteTable, public RouteChangeListener {
 public:
  enum class Op { kList, kAdd, kRemove, kRemoveExact };
  struct Call {
    Op op;
    std::optional<Route> route;  // none for kList
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit FakeRouteTable(std::vector<Route> routes = {}) : routes_(std::move(routes)) {}

  Result<std::vector<Route>> list() const override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kList, std::nullopt});
    if (auto it = failures_.find(Op::kList); it != failures_.end()) return fail(it->second);
    return routes_;
  }

  Result<> add(const Route& route) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({Op::kAdd, route});
      if (auto it = failures_.find(Op::kAdd); it != failures_.end()) return fail(it->second);
      const bool taken = std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
        return r.destination == route.destination && r.prefix == route.prefix &&
               (!route.metric || r.metric.value_or(0) == *route.metric);
      });
      if (taken) return fail(os_error(EEXIST));
      routes_.push_back(route);
    }
    changes_.send({RouteChange::Kind::kAdd, route});
    return {};
  }

  Result<> remove(const Route& route) const override { return remove_as(Op::kRemove, route); }
  // Matches whole routes, the metric only when the request names one, as the kernel does.
  Result<> remove_exact(const Route& route) const override {
    return remove_as(Op::kRemoveExact, route);
  }

  RouteChangeStream route_listen_stream() const override { return changes_.subscribe(); }

  // Test controls.
  void set_routes(std::vector<Route> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
  }
  std::vector<Route> routes() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  // Every later call of `op` fails with `error` until clear_failure(op).
  void set_failure(Op op, Error error) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(op, std::move(error));
  }
  void clear_failure(Op op) {
    std::lock_guard lock(mu_);
    failures_.erase(op);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Reports a change as if the kernel had made it; the table itself stays as it is.
  void push_change(const RouteChange& change) const { changes_.send(change); }
  // Ends every stream, as destroying the table does.
  void close_streams() const { changes_.close(); }

 private:
  Result<> remove_as(Op op, const Route& route) const {
    Route removed;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({op, route});
      if (auto it = failures_.find(op); it != failures_.end()) return fail(it->second);
      auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
        if (op == Op::kRemoveExact) return r == route;
        return r.destination == route.destination && r.prefix == route.prefix;
      });
      if (it == routes_.end()) return fail(os_error(ESRCH));
      removed = *it;
      routes_.erase(it);
    }
    changes_.send({RouteChange::Kind::kDelete, removed});
    return {};
  }

  mutable std::mutex mu_;
  mutable std::vector<Route> routes_;
  mutable std::vector<Call> calls_;
  std::map<Op, Error> failures_;
  RouteChangeSender changes_;
};

}  // namespace wm::nm
