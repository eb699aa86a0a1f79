// What a test runs as another user must be within that user's reach. The
// build tree need not be: a checkout in a home directory of mode 0700, or in
// root's home, is a normal place to run the tests as root, and a program
// there cannot even be started by anyone else (status 126). Such tests run
// copies, placed in a directory of their own that every user may enter.
#ifndef ORVANE_TESTS_OTHER_USER_H
#define ORVANE_TESTS_OTHER_USER_H

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_process.h"

class OtherUserCopies {
public:
  OtherUserCopies() {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec |
                                     fs::perms::others_read |
                                     fs::perms::others_exec);
    // Every directory above must let others pass too, or nothing helps.
    for (fs::path at = fs::path(dir_.path()).parent_path();;
         at = at.parent_path()) {
      struct stat info {};
      if (stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
        unreachable_ = "other users cannot enter " + at.string() +
                       ", which holds the temporary directory " + dir_.path();
        break;
      }
      if (at == at.parent_path())
        break;
    }
  }

  // Why another user cannot reach the copies, or "" when they can.
  const std::string &unreachable() const { return unreachable_; }
  const std::string &path() const { return dir_.path(); }

  // A copy of `file` (a symbolic link's target) under `name`, readable and
  // runnable by every user; returns its path.
  std::string copy(const std::string &file, const std::string &name) const {
    namespace fs = std::filesystem;
    const fs::path to = fs::path(dir_.path()) / name;
    fs::copy_file(file, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    return to.string();
  }
  std::string copy(const std::string &file) const {
    return copy(file, std::filesystem::path(file).filename().string());
  }

private:
  TempDir dir_;
  std::string unreachable_;
};

#endif
