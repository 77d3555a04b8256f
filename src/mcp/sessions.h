// The MCP sessions of the endpoint and the tool calls running in them.
//
// `initialize` opens a session: a random id the client sends back in the
// Mcp-Session-Id header, remembering the protocol revision agreed on.  A
// session belongs to one datasource's endpoint.  Sessions idle for longer
// than the idle time are forgotten, and when the store is full the least
// recently used one makes room, so the store stays bounded whatever
// clients do; a client whose session is gone is told so (404) and starts a
// new one, as the protocol has it.
//
// A tool call made in a session can be cancelled by the client
// (notifications/cancelled with the call's id, in the same session): each
// call registers a stop source under its session and id while it runs.
//
// Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "misc/result.h"

namespace pelk::mcp {

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Sessions(size_t capacity = 10000, Clock::duration idle = std::chrono::hours(1))
      : capacity_(capacity), idle_(idle) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Opens a session of `datasource` speaking `version`; returns its id (32
  // hex digits from the system's random source), or the error of that source.
  Result<std::string> Open(const std::string& datasource, const std::string& version);
  // The agreed revision of session `id` of `datasource`, marking it used;
  // nullopt when there is no such session (unknown, expired, another
  // datasource's).
  std::optional<std::string> Touch(const std::string& id, const std::string& datasource);
  // Ends session `id` of `datasource`, cancelling its running calls.
  // False when there is no such session.
  bool Close(const std::string& id, const std::string& datasource);

  // A running call: registered by Begin, removed when destroyed.  Its
  // token stops when the client cancels the call.
  class Call {
   public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();
    std::stop_token Token() const { return stop_->get_token(); }
    // Stops the call as a cancel does.
    void Stop() { stop_->request_stop(); }

   private:
    friend class Sessions;
    Call(Sessions* owner, std::string key, std::shared_ptr<std::stop_source> stop)
        : owner_(owner), key_(std::move(key)), stop_(std::move(stop)) {}
    Sessions* owner_;
    std::string key_;
    std::shared_ptr<std::stop_source> stop_;
  };
  // Registers call `id_key` (mcp::IdKey) of session `session`.  A second
  // call with the same id while the first runs is not registered (the
  // client broke the protocol's uniqueness rule; it cannot cancel either).
  std::unique_ptr<Call> Begin(const std::string& session, const std::string& id_key);
  // Stops call `id_key` of `session`; false when no such call runs.
  bool Cancel(const std::string& session, const std::string& id_key);

  size_t Size() const;

 private:
  struct Session {
    std::string datasource;
    std::string version;
    Clock::time_point used;
  };
  // Drops expired sessions and, when full, the least recently used one.
  void makeRoom(Clock::time_point now);
  void end(const std::string& key, const std::shared_ptr<std::stop_source>& stop);

  const size_t capacity_;
  const Clock::duration idle_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
  // Running calls by session id + "\n" + id key.
  std::map<std::string, std::shared_ptr<std::stop_source>> calls_;
};

}  // namespace pelk::mcp
