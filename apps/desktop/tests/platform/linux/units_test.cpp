// The pieces of the Linux services that decide something, as tables: which player gets play/pause, what one
// volume step does, what os-release and GTK's settings say, where the buses are, where an opener's output
// goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "fixture.h"
#include "platform/linux/appearance.h"
#include "platform/linux/autostart.h"
#include "platform/linux/bus.h"
#include "platform/linux/facts.h"
#include "platform/linux/hold.h"
#include "platform/linux/mpris.h"
#include "platform/linux/opener.h"
#include "platform/linux/pulse/volume.h"
#include "platform/linux/services.h"
#include "platform/linux/volume.h"

namespace orvanta::platform::linux {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

Time at(int secs) {
  return Time(std::chrono::seconds(secs));
}

TEST(MediaPlayerChoice, PlayingFirstThenMostRecentlyActive) {
  using mpris::Player;
  struct Case {
    const char* what;
    std::vector<Player> players;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"no player", {}, std::nullopt},
      {"the only one, stopped", {{"a", "Stopped", std::nullopt, 5}}, "a"},
      {"playing beats a more recent pause", {{"a", "Paused", at(90), 9}, {"b", "Playing", at(10), 3}}, "b"},
      {"two playing: the more recently active",
       {{"a", "Playing", at(50), 3}, {"b", "Playing", at(20), 9}},
       "a"},
      {"none playing: the most recently active, even if stopped",
       {{"a", "Paused", at(10), 9}, {"b", "Stopped", at(40), 3}},
       "b"},
      {"activity seen beats none seen", {{"a", "Paused", std::nullopt, 9}, {"b", "Paused", at(1), 3}}, "b"},
      {"nothing seen: paused before stopped",
       {{"a", "Stopped", std::nullopt, 9}, {"b", "Paused", std::nullopt, 3}},
       "b"},
      {"nothing seen, same state: the newest connection",
       {{"a", "Paused", std::nullopt, 3}, {"b", "Paused", std::nullopt, 12}},
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(mpris::choose(c.players), c.chosen) << c.what;
}

TEST(MediaPlayerChoice, ConnectionSerials) {
  std::pair<const char*, uint64_t> cases[] = {
      {":1.42", 42}, {":1.7", 7}, {":2.1000", 1000}, {"org.mpris.MediaPlayer2.x", 0}, {":1.x", 0},
      {":1.", 0},    {"", 0}};
  for (auto [name, serial] : cases) EXPECT_EQ(mpris::connection_serial(name), serial) << name;
}

pa_cvolume channels(std::initializer_list<pa_volume_t> v) {
  pa_cvolume out{};
  out.channels = static_cast<uint8_t>(v.size());
  size_t i = 0;
  for (auto x : v) out.values[i++] = x;
  return out;
}

std::vector<pa_volume_t> values(const pa_cvolume& v) {
  return {v.values, v.values + v.channels};
}

pa_volume_t percent(int p) {
  return static_cast<pa_volume_t>(std::lround(p * static_cast<double>(PA_VOLUME_NORM) / 100));
}

TEST(VolumeSteps, TenPercentOfFullScaleClampedAndBalanced) {
  struct Case {
    const char* what;
    pa_cvolume before;
    VolumeStep step;
    std::vector<pa_volume_t> after;
  };
  const Case cases[] = {
      {"up from half", channels({percent(50), percent(50)}), VolumeStep::Up, {percent(60), percent(60)}},
      {"down from half", channels({percent(50), percent(50)}), VolumeStep::Down, {percent(40), percent(40)}},
      {"up stops at full",
       channels({percent(95), percent(95)}),
       VolumeStep::Up,
       {percent(100), percent(100)}},
      {"down stops at silence", channels({percent(4), percent(4)}), VolumeStep::Down, {0, 0}},
      {"over-amplified comes back to full", channels({percent(130)}), VolumeStep::Up, {percent(100)}},
      {"balance kept: the louder channel steps",
       channels({percent(100), percent(50)}),
       VolumeStep::Down,
       {percent(90), percent(45)}},
      {"from silence every channel rises", channels({0, 0}), VolumeStep::Up, {percent(10), percent(10)}},
      {"odd level rounds to whole percent first", channels({percent(33) + 5}), VolumeStep::Up, {percent(43)}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(pulse::stepped(c.before, c.step)), c.after) << c.what;
}

TEST(VolumeSteps, TenStepsCoverTheWholeRange) {
  pa_cvolume v = channels({PA_VOLUME_NORM});
  for (int i = 0; i < 10; ++i) v = pulse::stepped(v, VolumeStep::Down);
  EXPECT_EQ(values(v), std::vector<pa_volume_t>{0});
  for (int i = 0; i < 10; ++i) v = pulse::stepped(v, VolumeStep::Up);
  EXPECT_EQ(values(v), std::vector<pa_volume_t>{PA_VOLUME_NORM});
}

TEST(VolumeSteps, ActionNames) {
  EXPECT_STREQ(volume::action_name(VolumeStep::Up), "volume_up");
  EXPECT_STREQ(volume::action_name(VolumeStep::Down), "volume_down");
  EXPECT_STREQ(volume::action_name(VolumeStep::MuteToggle), "mute_toggle");
}

TEST(OsRelease, PrettyNameElseNameAndVersion) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION=\"40 (Workstation Edition)\"\n", "Fedora 40 (Workstation Edition)"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"# a comment\n\n  PRETTY_NAME=\"Ubuntu 24.04 LTS\"  \n", "Ubuntu 24.04 LTS"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\\\\\"\n", "A \"quoted\" $name\\"},
      {"PRETTY_NAME='single \\n stays'\n", "single \\n stays"},
      {"PRETTY_NAME=\"unclosed\nNAME=Gentoo\n", "Gentoo"},
      {"PRETTY_NAME=\"\"\nNAME=Alpine\nVERSION_ID=3.20\n", "Alpine"},
      {"PRETTY_NAME=\"Void\"\r\n", "Void"},
      {"not a line\n=value\nBAD KEY=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(facts::os_version(c.text), c.version) << c.text;
}

TEST(OsRelease, ReadsTheFirstFileThatExists) {
  testing::TempDir dir;
  ASSERT_TRUE(files::write_atomic(dir.path / "usr-lib", "PRETTY_NAME=\"Vendor copy\"\n", 0644).has_value());
  EXPECT_EQ(facts::read_os_version({dir.path / "etc", dir.path / "usr-lib"}), "Vendor copy");
  ASSERT_TRUE(files::write_atomic(dir.path / "etc", "PRETTY_NAME=\"Local\"\n", 0644).has_value());
  EXPECT_EQ(facts::read_os_version({dir.path / "etc", dir.path / "usr-lib"}), "Local");
  EXPECT_EQ(facts::read_os_version({dir.path / "none"}), std::nullopt);
}

TEST(Appearance, GtkSettings) {
  std::pair<const char*, Appearance> cases[] = {
      {"[Settings]\ngtk-application-prefer-dark-theme=1\n", Appearance::Dark},
      {"[Settings]\ngtk-application-prefer-dark-theme = true\n", Appearance::Dark},
      {"[Settings]\ngtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n", Appearance::Light},
      {"[Settings]\ngtk-theme-name=Adwaita-dark\n", Appearance::Dark},
      {"[Settings]\ngtk-theme-name=Yaru:dark\n", Appearance::Dark},
      {"[Settings]\ngtk-theme-name=Darkish\n", Appearance::Light},
      {"", Appearance::Light},
  };
  for (auto [ini, expected] : cases) EXPECT_EQ(appearance::from_gtk_settings(ini), expected) << ini;
}

TEST(Appearance, PortalColorSchemeHoweverWrapped) {
  struct Case {
    const char* text;
    std::optional<Appearance> expected;
  };
  const Case cases[] = {
      {"uint32 1", Appearance::Dark},     {"<uint32 1>", Appearance::Dark},
      {"<<uint32 1>>", Appearance::Dark}, {"<uint32 0>", Appearance::Light},
      {"<uint32 2>", Appearance::Light},  {"<'dark'>", std::nullopt},
  };
  for (const auto& c : cases) {
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(appearance::from_color_scheme(v), c.expected) << c.text;
    g_variant_unref(v);
  }
}

TEST(BusAddress, FromTheStandardVariables) {
  testing::TempDir runtime;
  testing::TempDir with_socket;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{.sun_family = AF_UNIX};
  std::string socket = (with_socket.path / "bus").string();
  std::strncpy(where.sun_path, socket.c_str(), sizeof where.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  struct Case {
    const char* what;
    bus::Kind kind;
    std::map<std::string, std::string> env;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"system from its variable",
       bus::Kind::System,
       {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/s"}},
       "unix:path=/tmp/s"},
      {"system by default", bus::Kind::System, {}, "unix:path=/run/dbus/system_bus_socket"},
      {"session from its variable",
       bus::Kind::Session,
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/x"}, {"XDG_RUNTIME_DIR", runtime.path.string()}},
       "unix:path=/tmp/x"},
      {"session socket in the runtime directory",
       bus::Kind::Session,
       {{"XDG_RUNTIME_DIR", with_socket.path.string()}},
       "unix:path=" + socket},
      {"a runtime directory without a bus socket",
       bus::Kind::Session,
       {{"XDG_RUNTIME_DIR", runtime.path.string()}},
       std::nullopt},
      {"no session bus at all", bus::Kind::Session, {}, std::nullopt},
      {"an empty variable counts as none",
       bus::Kind::Session,
       {{"DBUS_SESSION_BUS_ADDRESS", ""}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(bus::address(c.kind, lookup), c.address) << c.what;
  }
  ::close(fd);
}

TEST(KeepAwakeReason, NamesTheSessionLength) {
  std::tuple<uint64_t, bool, const char*> cases[] = {
      {7200, false, "Keep-awake session, 2h 0m"},
      {5400, true, "Keep-awake session with the lid closed, 1h 30m"},
      {1800, false, "Keep-awake session, 30m"},
      {45, false, "Keep-awake session, 45s"},
  };
  for (auto [secs, lid, text] : cases) EXPECT_EQ(inhibit_reason(secs, lid), text) << secs;
}

TEST(Lock, TheUnconfirmedLockSaysHowLongItWaited) {
  EXPECT_EQ(lock_unconfirmed(kLockWait), "lock: no screen locker confirmed the lock within 5 s");
  EXPECT_EQ(lock_unconfirmed(300ms), "lock: no screen locker confirmed the lock within 300 ms");
}

TEST(Autostart, EntryQuotesTheExecutable) {
  EXPECT_EQ(autostart::exec_quote("/opt/My Apps/orvanta"), "\"/opt/My Apps/orvanta\"");
  EXPECT_EQ(autostart::exec_quote("/a\"b`c$d\\e"), "\"/a\\\"b\\`c\\$d\\\\e\"");
  EXPECT_NE(autostart::entry("/usr/bin/orvanta-desktop").find("\nExec=\"/usr/bin/orvanta-desktop\" --autostart\n"),
            std::string::npos);
}

// This process's standard output and error go to a file while it lives.
class CapturedStreams {
 public:
  explicit CapturedStreams(const std::filesystem::path& file) : file_(file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
      saved_.push_back(::dup(stream));
      ::dup2(fd, stream);
    }
    ::close(fd);
  }
  ~CapturedStreams() { restore(); }
  // What reached either stream.
  std::string restore() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      ::dup2(saved_[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);
      ::close(saved_[i]);
    }
    saved_.clear();
    return files::read_all(file_).value_or("(unreadable)");
  }

 private:
  std::filesystem::path file_;
  std::vector<int> saved_;
};

// What xdg-open and the browser it starts print is not the agent's; the exit status still tells a failure.
TEST(Opener, TheOpenersOutputStaysOutOfTheAgentsStreams) {
  testing::TempDir dir;
  auto opener = dir.path / "xdg-open";
  ASSERT_TRUE(files::write_atomic(opener,
                                  "#!/bin/sh\necho \"opened $1\"; echo \"Gtk-WARNING: noise\" >&2\n"
                                  "[ \"$1\" = /fail ] && exit 4\nexit 0\n",
                                  0755)
                  .has_value());
  CapturedStreams streams(dir.path / "streams");
  auto opened = opener::open(opener.string(), "https://dashboard.example");
  auto failed = opener::open(opener.string(), "/fail");
  auto revealed = opener::reveal(opener.string(), (dir.path / "bundle.json").string());
  std::string seen = streams.restore();
  EXPECT_EQ(seen, "");
  ASSERT_TRUE(opened && failed && revealed);
  EXPECT_TRUE(opened->success());
  EXPECT_EQ(failed->text(), "exit status: 4");
  EXPECT_TRUE(revealed->success());
}

}  // namespace
}  // namespace orvanta::platform::linux
