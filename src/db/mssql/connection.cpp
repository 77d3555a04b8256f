// The SQL Server adapter's connection: the ODBC connection string in the
// keywords of the chosen driver, and the freetds.conf section through which
// FreeTDS learns what its connection strings cannot carry.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "db/mssql/mssql_db.h"
#include "db/odbc/odbc.h"
#include "json/json.h"

namespace pelk::db {
namespace {

// Where Debian's ca-certificates keeps the system's trusted CAs, which
// FreeTDS reads when a certificate must be checked and no caFile is named.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string driverOf(const config::Datasource& ds) {
  auto it = ds.RuntimeOptions.find(kMssqlDriverOption);
  return it != ds.RuntimeOptions.end() && !it->second.empty() ? it->second : kMssqlDefaultDriver;
}

// The datasource's encryption mode; "request" when none was validated in.
std::string modeOf(const config::Datasource& ds) {
  std::string mode = lowerText(ds.Encrypt);
  return mode.empty() ? "request" : mode;
}

// A value written into freetds.conf, which has no quoting: one that would
// end its line or start a comment cannot be written.
Status confValue(std::string_view key, std::string_view v) {
  if (v.empty() || v.find_first_of("\r\n;#") != std::string_view::npos || v.front() == ' ' || v.back() == ' ') {
    return Fail(fmt::format("the {} {} cannot be written into freetds.conf", key, json::Quote(v)));
  }
  return Ok();
}

Result<MssqlConnection> freeTdsConnection(const config::Datasource& ds, const std::string& driver,
                                          const std::string& mode) {
  // FreeTDS's own "request" encrypts only the login unless the server insists;
  // asking for encryption in the pre-login is what its "require" does.
  const char* encryption = mode == "off" ? "off" : mode == "strict" ? "strict" : "require";
  std::string ca;
  if (mode != "off" && !ds.TrustServerCertificate) {
    if (!ds.CaFile.empty()) {
      ca = ds.CaFile;
    } else if (mode == "require" || mode == "strict") {
      ca = kSystemCaBundle;
    }
  }
  std::vector<std::pair<std::string, std::string>> keywords;
  MssqlConnection out;
  if (ca.empty()) {
    keywords = {{"SERVER", ds.Host}, {"PORT", std::to_string(ds.Port)}};
  } else {
    // Only freetds.conf takes a CA file: the section carries the server and
    // the certificate check, the connection string names the section.
    if (::access(ca.c_str(), R_OK) != 0) {
      const bool system = ds.CaFile.empty();
      return Fail(fmt::format("the CA file {} cannot be read{}", json::Quote(ca),
                              system ? ": name the CAs that sign the server's certificate in caFile" : ""));
    }
    if (Status st = confValue("host", ds.Host); !st) return Fail(st.error());
    if (Status st = confValue("CA file", ca); !st) return Fail(st.error());
    const std::string body = fmt::format(
        "\thost = {}\n\tport = {}\n\tencryption = {}\n\tca file = {}\n\tcheck certificate hostname = yes\n", ds.Host,
        ds.Port, encryption, ca);
    out.freetds_section_name = fmt::format("pelk_{:016x}", std::hash<std::string>{}(body));
    out.freetds_section = fmt::format("[{}]\n{}", out.freetds_section_name, body);
    keywords = {{"SERVERNAME", out.freetds_section_name}};
  }
  keywords.insert(keywords.end(), {{"DATABASE", ds.DbName},
                                   {"UID", ds.Login},
                                   {"PWD", ds.Password},
                                   {"Encryption", encryption}});
  Result<std::string> s = odbc::ConnectionString(driver, keywords, odbc::Braces::kFreeTDS);
  if (!s) return Fail(s.error());
  out.connection_string = std::move(*s);
  return out;
}

Result<MssqlConnection> microsoftConnection(const config::Datasource& ds, const std::string& driver,
                                            const std::string& mode) {
  if (!ds.CaFile.empty()) {
    return Fail(
        "Microsoft's ODBC driver takes no CA file: add the CA to the system's trusted certificates and leave caFile "
        "empty");
  }
  std::vector<std::pair<std::string, std::string>> keywords = {{"SERVER", fmt::format("tcp:{},{}", ds.Host, ds.Port)},
                                                               {"DATABASE", ds.DbName},
                                                               {"UID", ds.Login},
                                                               {"PWD", ds.Password}};
  if (mode == "off") {
    keywords.emplace_back("Encrypt", "no");
  } else if (mode == "strict") {
    keywords.emplace_back("Encrypt", "strict");
  } else {
    // "request" encrypts without a CA to check against; "require" checks the
    // certificate against the system's CAs unless told to trust it.
    keywords.emplace_back("Encrypt", "yes");
    const bool trust = mode == "request" || ds.TrustServerCertificate;
    keywords.emplace_back("TrustServerCertificate", trust ? "yes" : "no");
  }
  Result<std::string> s = odbc::ConnectionString(driver, keywords, odbc::Braces::kDoubled);
  if (!s) return Fail(s.error());
  return MssqlConnection{std::move(*s), {}, {}};
}

// The freetds.conf this process's FreeTDS reads: a private copy of the one
// it would read otherwise, with pelk's sections after it.
class freeTdsConf {
 public:
  freeTdsConf() = default;
  freeTdsConf(const freeTdsConf&) = delete;
  freeTdsConf& operator=(const freeTdsConf&) = delete;
  // At exit the private copy goes with its folder.
  ~freeTdsConf() {
    if (path_.empty()) return;
    std::remove(path_.c_str());
    ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
  }

  Status Add(const std::string& section) {
    std::lock_guard lock(mu_);
    if (!sections_.insert(section).second) return Ok();
    if (path_.empty()) {
      if (Status st = start(); !st) return st;
    }
    std::string text = base_;
    for (const std::string& s : sections_) text += "\n" + s;
    const std::string tmp = path_ + ".new";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << text;
      if (!f.flush()) return Fail(fmt::format("write {}", tmp));
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) return Fail(fmt::format("replace {}", path_));
    return Ok();
  }

 private:
  Status start() {
    // FreeTDS reads FREETDSCONF when set, else ~/.freetds.conf, else the
    // system's file; the first that exists is the base kept.
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("FREETDSCONF"); env != nullptr && *env != '\0') candidates.emplace_back(env);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      candidates.push_back(std::string(home) + "/.freetds.conf");
    }
    candidates.emplace_back("/etc/freetds/freetds.conf");
    for (const std::string& c : candidates) {
      std::ifstream f(c);
      if (!f) continue;
      std::ostringstream text;
      text << f.rdbuf();
      base_ = text.str();
      break;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/pelk-freetds-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return Fail(fmt::format("create a directory for freetds.conf in {}", dir));
    path_ = dir + "/freetds.conf";
    // Start-up sets it before any FreeTDS connection exists; FreeTDS reads
    // it at every connect.
    ::setenv("FREETDSCONF", path_.c_str(), 1);
    return Ok();
  }

  std::mutex mu_;
  std::string path_;
  std::string base_;
  std::set<std::string> sections_;
};

}  // namespace

MssqlDriverKind mssqlDriverKind(std::string_view driver) {
  const std::string name = lowerText(driver);
  const bool freetds = name.find("freetds") != std::string::npos || name.find("libtdsodbc") != std::string::npos;
  return freetds ? MssqlDriverKind::kFreeTDS : MssqlDriverKind::kMicrosoft;
}

Result<MssqlConnection> mssqlConnection(const config::Datasource& ds) {
  const std::string driver = driverOf(ds);
  const std::string mode = modeOf(ds);
  if (mssqlDriverKind(driver) == MssqlDriverKind::kFreeTDS) return freeTdsConnection(ds, driver, mode);
  return microsoftConnection(ds, driver, mode);
}

Status installFreeTdsSection(const MssqlConnection& c) {
  static freeTdsConf conf;
  if (c.freetds_section.empty()) return Ok();
  if (Status st = conf.Add(c.freetds_section); !st) return Fail(Error::Wrap("prepare freetds.conf", st.error()));
  return Ok();
}

}  // namespace pelk::db
