// The process entry: banner, configuration, logging, datasources, the HTTP
// service, and a graceful stop on SIGINT/SIGTERM.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "admin/admin.h"
#include "auth/verifier.h"
#include "config/config.h"
#include "db/init.h"
#include "healthcheck/healthcheck.h"
#include "logger/logger.h"
#include "services/services.h"

namespace pelk {
extern const char* const kBuildStamp;
}

namespace {

constexpr const char* kVersion = PELK_VERSION;  // the project version, set by the build
constexpr auto kShutdownDeadline = std::chrono::seconds(20);
// Probes and scrapes are quick; the admin port does not hold up the exit.
constexpr auto kAdminDeadline = std::chrono::seconds(2);

const char* kUsage =
    "Usage of pelk:\n"
    "  -h, -help\n"
    "    \tShow this help and exit\n"
    "  -v, -version\n"
    "    \tShow app version and exit\n";

// The stamp fixed at build time, else the executable's modification time.
std::string BuildStamp(const char* argv0) {
  std::string stamp = pelk::kBuildStamp;
  if (!stamp.empty()) return stamp;
  struct stat st;
  if (argv0 == nullptr || stat(argv0, &st) != 0) return "";
  struct tm tm;
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

// Waits for whichever comes first: the server's end or a signal.
class Waiter {
 public:
  void ServerEnded(pelk::Status s) {
    std::lock_guard lock(mu_);
    if (!server_result_) server_result_ = std::move(s);
    cv_.notify_all();
  }
  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (signal_ == 0) signal_ = sig;
    cv_.notify_all();
  }
  // Returns the signal, or 0 when the server ended first (its result in *out).
  int Wait(std::optional<pelk::Status>* out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signal_ != 0 || server_result_.has_value(); });
    if (signal_ != 0) return signal_;
    *out = server_result_;
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<pelk::Status> server_result_;
  int signal_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace pelk;
  bool show_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-' || arg == "-" ) break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name == "v" || name == "version" || name == "v=true" || name == "version=true") {
      show_version = true;
    } else if (name == "h" || name == "help") {
      std::fputs(kUsage, stderr);
      return 0;
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), kUsage);
      return 2;
    }
  }

  // Buffers of a megabyte or more (request bodies, bound arguments) come from
  // the system and go back to it when freed.  Left to itself glibc raises
  // this threshold after each large free, up to 32 MiB, and then serves such
  // buffers from its heaps, which a burst of uploads leaves large for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Signals are taken by a dedicated thread; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Every idle keep-alive connection holds a descriptor: allow as many as the
  // operator's hard limit does.  The connection limit is sized from it.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  logger::LevelVar& level = logger::Init(false);
  std::printf("NORVANE.VOR Version: %s (Build: %s)\n\n", kVersion, BuildStamp(argv[0]).c_str());
  std::fflush(stdout);
  if (show_version) return 0;

  if (auto s = config::InitConf("config.json"); !s) {
    logger::Error("error read config", {{"error", s.error().Text()}});
    return 1;
  }
  const config::Conf& conf = config::Global();
  if (conf.app.Debug) level.store(logger::kDebug);
  if (!conf.logging.LogFile.empty()) {
    if (auto s = logger::SetOutputToFile(conf.logging.LogFile, conf.logging.Format, level); !s) {
      logger::Error("error open log file", {{"error", s.error().Text()}});
      return 1;
    }
  }
  logger::Info(fmt::format("Debug: {}", conf.app.Debug));

  // The keys come first: a key set that cannot be had stops the start
  // before any database is contacted.
  std::shared_ptr<auth::Verifier> verifier;
  if (conf.app.Jwt.Enabled) {
    auto created = auth::Verifier::New(conf.app.Jwt);
    if (!created) {
      logger::Error("error init token verification", {{"error", created.error().Text()}});
      return 1;
    }
    verifier = std::move(*created);
  }

  std::stop_source root;
  Context root_ctx(root.get_token());
  services::Services::DatabaseMap databases;
  std::vector<db::DBPtr> connected;  // a replaced duplicate name stays connected until exit
  int id = 0;
  for (const config::Datasource& ds : conf.datasources) {
    ++id;
    auto created = db::InitDB(ds);
    if (!created) {
      std::string err = created.error().Is(ErrorKind::kDeadlineExceeded) ? "connection timeout exceeded"
                                                                          : created.error().Text();
      logger::Error(fmt::format("error connect to datasource [id = {}, name = {}]", id, ds.Name), {{"error", err}});
      return 1;
    }
    if (!*created) {
      logger::Error(fmt::format("error init datasource [id = {}, name = {}]", id, ds.Name));
      return 1;
    }
    logger::Debug(fmt::format("[id = {}, name = {}] has been successfully connected", id, ds.Name));
    if (auto s = (*created)->InitCache(root_ctx); !s) {
      logger::Error(fmt::format("error init cache for datasource [id = {}, name = {}]", id, ds.Name),
                    {{"error", s.error().Text()}});
      return 1;
    }
    connected.push_back(*created);
    databases[ds.Name] = *created;
  }

  healthcheck::SetStatus({"UP", kVersion, BuildStamp(argv[0])});

  // Metrics and the admin port exist only when an admin port is configured,
  // so that requests pay nothing for them otherwise.
  std::unique_ptr<metrics::Metrics> meters;
  std::unique_ptr<admin::Admin> adminPort;
  if (!conf.app.AdminPort.empty()) {
    meters = std::make_unique<metrics::Metrics>(databases);
    adminPort = std::make_unique<admin::Admin>(databases, *meters);
  }

  auto svc = services::NewServices(std::move(databases));
  if (!svc) {
    logger::Error("error start service", {{"error", svc.error().Text()}});
    return 1;
  }
  services::Services& service = **svc;
  if (meters) service.EnableMetrics(*meters);
  if (verifier) service.EnableAuth(verifier);
  // A port that cannot be bound ends start-up with a failure status, so that
  // supervisors see the failure.
  if (auto s = service.Listen(conf.app.Port); !s) {
    logger::Error("server error", {{"error", s.error().Text()}});
    return 1;
  }
  logger::Info(fmt::format("server listening on port {}", service.Port()));
  if (adminPort) {
    Status s = adminPort->Listen(conf.app.AdminHost, conf.app.AdminPort, services::ServerOptionsFrom(conf.app));
    if (!s) {
      logger::Error("admin server error", {{"error", s.error().Text()}});
      return 1;
    }
    logger::Info(fmt::format("admin server listening on port {}", adminPort->Port()));
  }

  Waiter waiter;
  std::thread server_thread([&] { waiter.ServerEnded(service.Start(conf.app.Port)); });
  std::thread admin_thread;
  if (adminPort) admin_thread = std::thread([&] { (void)adminPort->Serve(); });
  // The admin port closes last: probes see the process stopping instead of
  // a refused connection while requests drain.
  auto stopAdmin = [&] {
    if (!adminPort) return;
    (void)adminPort->Shutdown(Context::Background().WithDeadline(Context::Clock::now() + kAdminDeadline));
    admin_thread.join();
  };
  std::atomic<bool> stop_signals{false};
  std::thread signal_thread([&] {
    timespec tick{0, 200 * 1000 * 1000};
    while (!stop_signals.load()) {
      int sig = sigtimedwait(&sigs, nullptr, &tick);
      if (sig > 0) waiter.Signal(sig);
    }
  });

  std::optional<Status> server_result;
  int sig = waiter.Wait(&server_result);
  if (sig == 0) {
    logger::Error("server error", {{"error", server_result->has_value() ? "server stopped" : server_result->error().Text()}});
    stop_signals = true;
    signal_thread.join();
    server_thread.join();
    stopAdmin();
    return 1;
  }

  logger::Info("shutdown started", {{"signal", SignalName(sig)}});
  if (adminPort) adminPort->Stopping();
  root.request_stop();
  Context deadline = Context::Background().WithDeadline(Context::Clock::now() + kShutdownDeadline);
  Status down = service.Shutdown(deadline);
  stop_signals = true;
  signal_thread.join();
  server_thread.join();
  stopAdmin();
  if (!down) {
    logger::Error("could not stop server gracefully", {{"error", down.error().Text()}});
    return 1;
  }
  logger::Info("shutdown complete", {{"signal", SignalName(sig)}});
  return 0;
}
