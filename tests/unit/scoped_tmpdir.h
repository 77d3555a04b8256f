// Points TMPDIR at a fresh folder of the test's own while it lives, so a test
// can see what temporary files are left behind; restores it afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelk::testutil {

class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    Point(dir_);
  }
  ~ScopedTmpDir() {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // Points TMPDIR elsewhere (a missing folder, say) until the end.
  void Point(const std::filesystem::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

 private:
  std::filesystem::path dir_;
  bool had_ = false;
  std::string saved_;
};

}  // namespace pelk::testutil
