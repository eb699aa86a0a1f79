// The parts of TempDir that are the same on every platform; each platform's
// run_process source makes the directory.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_process.h"

namespace fs = std::filesystem;

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken the owner's rights away from the directory.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string &relative,
                    const std::string &content) const {
  fs::path target = fs::path(path_) / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << content;
}

std::string TempDir::read(const std::string &relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
