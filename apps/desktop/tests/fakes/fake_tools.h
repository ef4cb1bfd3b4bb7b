#pragma once
// Recording fakes of the macOS tools (caffeinate, pmset, killall, osascript), copied into a temporary
// directory that is put first on PATH for the fixture's lifetime. pmset is reached by its fixed path, so
// tests point the system-paths table at tool("pmset").
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace orvanta::testing {

struct FakeTools {
  TempDir bin;
  std::string old_path;

  FakeTools() {
    namespace fs = std::filesystem;
    for (const char* name : {"record.sh", "caffeinate", "pmset", "killall", "osascript"})
      fs::copy_file(fs::path(ORVANTA_TEST_FAKES_DIR) / name, bin.path / name);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_path.c_str(), 1); }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  std::filesystem::path tool(const std::string& name) const { return bin.path / name; }
  void remove(const std::string& name) const { std::filesystem::remove(tool(name)); }
  void set_stdout(const std::string& name, const std::string& text) const {
    std::ofstream(tool(name).string() + ".stdout") << text;
  }
  void set_exit(const std::string& name, int code) const {
    std::ofstream(tool(name).string() + ".exit") << code;
  }

  // Each call's arguments, oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return read_calls(tool(name).string() + ".calls");
  }
  // Every call of every tool, its name first.
  std::vector<std::vector<std::string>> all_calls() const { return read_calls(bin.path / "all.calls"); }

  static std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static std::vector<std::vector<std::string>> read_calls(const std::filesystem::path& file) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) args.push_back(field);
      out.push_back(args);
    }
    return out;
  }
};

}  // namespace orvanta::testing
