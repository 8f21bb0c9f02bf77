// For the tests of this folder only: a local update server on 127.0.0.1.
//
// TestServer runs tests/update_server.py on a port of its own choosing, over
// TLS when given a certificate, and serves the files put() into its root.
// rules() changes what it answers for a path (a status, headers, a declared
// length, a body cut short, a stall); requests() lists what it was asked.
// Dropping the object kills the server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sys/subprocess.h"
#include "test_support.h"

namespace tovrix::updates::testing {

class TestServer {
 public:
  explicit TestServer(const std::string& cert = "", const std::string& key = "") {
    auto [ctx, stop] = Context::withCancel(Context::background());
    stop_ = stop;
    Launch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {TOVRIX_TEST_DATA "/update_server.py", "--root", scratch_.path()};
    if (!cert.empty()) launch.args.insert(launch.args.end(), {"--cert", cert, "--key", key});
    auto started = Subprocess::start(ctx, launch);
    if (!started.ok()) {
      problem_ = started.error().text();
      return;
    }
    process_ = std::move(started).value();
    pump_ = std::thread([this] {
      auto keep = [this](std::string* into) {
        return [this, into](std::string_view chunk) {
          std::lock_guard lock(mu_);
          into->append(chunk);
          cv_.notify_all();
          return true;
        };
      };
      (void)process_->pump(keep(&out_), keep(&err_));
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // A generous guard against a server that never starts, not a measure of speed.
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&] { return ended_ || out_.find('\n') != std::string::npos; });
    port_ = std::atoi(out_.c_str());
    if (port_ <= 0) problem_ = "the update server did not start: " + err_;
    scheme_ = cert.empty() ? "http" : "https";
  }

  ~TestServer() {
    stop_();
    if (pump_.joinable()) pump_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  const std::string& root() const { return scratch_.path(); }

  // The address of `path` on this server, for the given host name.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
  }

  void put(const std::string& name, const std::string& data) const {
    tovrix::testing::writeFile(scratch_ / name, data);
  }

  // Replaces the rules; the server reads them again for every request.
  void rules(const nlohmann::json& rules) const {
    tovrix::testing::writeFile(scratch_ / "rules.json.new", rules.dump());
    std::rename((scratch_ / "rules.json.new").c_str(), (scratch_ / "rules.json").c_str());
  }

  // Every request so far: {"path", "headers"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(scratch_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!request.is_discarded()) out.push_back(request);  // a line still being written
    }
    return out;
  }

  // Waits until `count` requests have arrived (or 30 seconds pass).
  bool awaitRequests(size_t count) const {
    for (int i = 0; i < 3000; ++i) {
      if (requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  tovrix::testing::Scratch scratch_;
  CancelFn stop_;
  std::unique_ptr<Subprocess> process_;
  std::thread pump_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = false;
  int port_ = 0;
  std::string scheme_;
  std::string problem_;
};

}  // namespace tovrix::updates::testing
