// Reading a pipeline's results ahead and waiting for them on the event loop.

#include <mutex>
#include <optional>

#include "db/postgres/conn.h"
#include "db/postgres/socket_watch.h"

namespace pelk::db::pg {

namespace {

// One wait for the rest of a pipeline.  Queueing the wait re-arms the
// socket in epoll, which reports it at once if the answer came in before, so
// no wake-up is lost.  A cancelled context sends the server the cancel
// request from the thread that cancels (not the loop: it opens a connection)
// and then ends the wait.  The lock keeps the stop callback and the wait's
// own steps apart; the callback is gone before `then` runs, because `then`
// may end the connection and its watch.
class PipelineWait : public std::enable_shared_from_this<PipelineWait> {
 public:
  PipelineWait(PgConn& conn, SocketWatch& watch, Context ctx, std::function<void()> then)
      : conn_(conn), watch_(watch), ctx_(std::move(ctx)), then_(std::move(then)) {}

  void Start() {
    on_stop_.emplace(ctx_.StopToken(), StopWaiting{this});
    // Just after sending, the answer is rarely in yet: look only at what
    // libpq already holds and leave the socket to the wait.
    Arm(false);
  }

 private:
  struct StopWaiting {
    PipelineWait* wait;
    void operator()() const {
      wait->conn_.SendCancel();
      std::lock_guard lk(wait->mu_);
      if (wait->armed_) wait->watch_.Descriptor().cancel();
    }
  };

  void Arm(bool read_socket) {
    {
      std::unique_lock lk(mu_);
      if (!conn_.PollPipeline(read_socket) && !ctx_.Done()) {
        armed_ = true;
        watch_.Descriptor().async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                       [self = shared_from_this()](const boost::system::error_code&) { self->OnWake(); });
        return;
      }
    }
    on_stop_.reset();
    std::function<void()> then = std::move(then_);
    then();
  }

  void OnWake() {
    {
      std::lock_guard lk(mu_);
      armed_ = false;
    }
    Arm(true);
  }

  PgConn& conn_;
  SocketWatch& watch_;
  Context ctx_;
  std::function<void()> then_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<std::stop_callback<StopWaiting>> on_stop_;
};

}  // namespace

bool PgConn::PollPipeline(bool read_socket) {
  if (read_socket && PQconsumeInput(conn_) == 0) return true;
  if (PQstatus(conn_) != CONNECTION_OK) return true;
  while (buffered_syncs_ < pending_syncs_ && PQisBusy(conn_) == 0) {
    PGresult* r = PQgetResult(conn_);
    if (r != nullptr && PQresultStatus(r) == PGRES_PIPELINE_SYNC) ++buffered_syncs_;
    buffered_.emplace_back(r);
    if (PQstatus(conn_) != CONNECTION_OK) return true;
  }
  return buffered_syncs_ >= pending_syncs_;
}

IoContext* PgConn::Loop() const { return watch_ ? watch_->Io() : nullptr; }

void PgConn::AsyncWaitPipeline(const Context& ctx, const std::shared_ptr<IoContext>& io, std::function<void()> then) {
  if (watch_ == nullptr) watch_ = std::make_unique<SocketWatch>(io, PQsocket(conn_));
  std::make_shared<PipelineWait>(*this, *watch_, ctx, std::move(then))->Start();
}

}  // namespace pelk::db::pg
