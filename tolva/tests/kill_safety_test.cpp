// Persisted files under SIGKILL at random moments: a forked child rewrites each file the daemon
// keeps with the daemon's own code until it is killed, and the file must then load as its old or
// its new content, with no temporary file left that the next start trips over.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/config.hpp"
#include "tolva/daemon/cfg_rewrite.hpp"
#include "tolva/daemon/daemon_ident.hpp"
#include "tolva/daemon/daemon_resolve.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/exports.hpp"
#include "vq-net/node_memory.hpp"
#include "vq-net/record_json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kKills = 200;

// One rewrite of the file; `round` picks which of two contents it writes.
using Rewrite = std::function<void(std::uint64_t round)>;

struct KillCase {
  const char* name;
  // first_start: the child makes the file in one fresh directory after another, as first
  // starts do. replace: the child rewrites the existing file in a loop, alternating two contents.
  enum class Mode { first_start, replace } mode;
  // What the directory holds before the writes (for a first start, before the file is made);
  // none for an empty directory.
  std::function<void(const fs::path& dir)> seed;
  // Made in the child, so that whatever the writer holds (threads, open logs) lives there only.
  std::function<Rewrite(const fs::path& dir)> writer;
  // What the next start makes of the directory, through the daemon's own reader, as text to
  // compare; none when it does not load.
  std::function<std::optional<std::string>(const fs::path& dir)> load;
  // Rewrites that make the whole cycle of the file's writes: two, as a rewrite to the same
  // content writes nothing; appends up to and through a trim for the log.
  int cycle = 2;
};

// A directory in memory where there is one: a kill cuts a process, not the power, so the fsyncs
// need not wait for a disk, and hundreds of kills per file fit in seconds.
class KillDir {
 public:
  KillDir() {
    std::error_code ec;
    const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl =
        (shm ? std::string("/dev/shm/") : ::testing::TempDir()) + "tolva_kill_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~KillDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  KillDir(const KillDir&) = delete;
  KillDir& operator=(const KillDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename());
  }
  return out;
}

// The child never returns into the test: its end is _exit, its failures an exit status.
[[noreturn]] void child_main(const std::function<void()>& body) {
  try {
    spdlog::set_level(spdlog::level::warn);
    body();
    ::_exit(0);
  } catch (...) {
    ::_exit(3);
  }
}

// Runs `body` in a child to its end, so that the parent stays free of the writers' threads and
// state. The time `body` took in the child; none when it failed.
std::optional<Clock::duration> run_in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main([&] {
      const Clock::time_point start = Clock::now();
      body();
      const std::int64_t took = (Clock::now() - start).count();
      if (::write(fds[1], &took, sizeof took) != sizeof took) ::_exit(4);
    });
  }
  ::close(fds[1]);
  std::int64_t took = -1;
  const bool told = pid > 0 && ::read(fds[0], &took, sizeof took) == sizeof took;
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!told || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Clock::duration(took);
}

// Starts `body` in a child and kills it `delay` after the child says it is ready to begin.
// False when the child ended by itself, which a writer loop never does.
bool kill_during(const std::function<std::function<void()>()>& ready,
                 std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main([&] {
      const std::function<void()> body = ready();
      const char go = 1;
      if (::write(fds[1], &go, 1) != 1) ::_exit(4);
      body();
      ::pause();  // the kill ends it
    });
  }
  ::close(fds[1]);
  char go = 0;
  const bool began = pid > 0 && ::read(fds[0], &go, 1) == 1;
  ::close(fds[0]);
  if (!began) return false;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// ---- the files
// ------------------------------------------------------------------------------------

std::optional<std::string> config_text(const fs::path& dir) {
  if (!tolva::load_config(dir)) return std::nullopt;
  return tolva::read_config_json(dir).dump();
}

void seed_config(const fs::path& dir, const std::string& server) {
  put_file(dir / "tolva.json", Json{{"server", server},
                                    {"server_fp", tolva::kDefaultServerFp},
                                    {"name", "书房"},
                                    {"auth", "password"}}
                                       .dump(2) +
                                   "\n");
}

void seed_plain_config(const fs::path& dir) { seed_config(dir, "127.0.0.1:9"); }

tolva::SettingsChange settings_change(std::uint64_t round) {
  tolva::SettingsChange change;
  change.name = round % 2 == 0 ? "客厅电脑" : "study";
  change.exports = std::vector<tolva::ExportCfg>{{round % 2 == 0 ? "/srv/a" : "/srv/b", true}};
  return change;
}

tolva::PwHash password_hash(std::uint64_t round) {
  const auto b = static_cast<std::uint8_t>(round % 2);
  return tolva::PwHash{
      {std::vector<std::uint8_t>(16, b)}, 10000, {std::vector<std::uint8_t>(32, b)}};
}

template <class T>
std::string table_text(const std::map<std::string, T>& table) {
  std::string out;
  for (const auto& [key, record] : table) {
    vq::Result<std::string> text = vq::rec::to_json(record);
    out += key + " " + (text ? *text : "unwritable") + "\n";
  }
  return out;
}

// Empty tables are what a file that does not load leaves: never an accepted content here.
template <class Table>
std::optional<std::string> nonempty(const Table& table) {
  if (table.empty()) return std::nullopt;
  return table_text(table);
}

std::optional<std::string> memory_text(const fs::path& dir, const char* which) {
  vq::net::PeerMemory memory(dir);
  memory.load_peer_store();
  const std::string file = which;
  if (file == "peers") return nonempty(memory.known_peers());
  if (file == "direct") return nonempty(memory.direct_peers());
  if (file == "macs") return nonempty(memory.mac_memory());
  return memory.load_saved_id();
}

vq::msg::PeerInfo known_peer(std::uint64_t round) {
  vq::msg::PeerInfo peer;
  peer.id = "123456789";
  peer.name = round % 2 == 0 ? "书房" : "laptop";
  peer.fp = std::string(64, 'a');
  return peer;
}

Rewrite memory_writer(const fs::path& dir, const char* which) {
  auto memory = std::make_shared<vq::net::PeerMemory>(dir);
  memory->load_peer_store();
  const std::string file = which;
  return [memory, file](std::uint64_t round) {
    const bool even = round % 2 == 0;
    if (file == "peers") {
      memory->remember_known_peer(known_peer(round));
    } else if (file == "direct") {
      memory->remember_direct_peer("fp:" + std::string(64, 'b'),
                                   {even ? "127.0.0.1:4000" : "127.0.0.2:5000", "", "b"},
                                   vq::net::DirectOrigin::dialled);
    } else if (file == "macs") {
      memory->remember_macs("123456789", {"02:00:00:00:00:01"}, even ? "127.0.0.1" : "127.0.0.2",
                            even ? "书房" : "laptop");
    } else {
      memory->save_id(even ? "123456789" : "987654321");
    }
  };
}

std::optional<std::string> client_keys_text(const fs::path& dir) {
  const tolva::ClientKeys keys = tolva::load_client_keys(dir);
  if (keys.empty()) return std::nullopt;
  return tolva::serialize_client_keys(keys);
}

Rewrite client_keys_writer(const fs::path& dir) {
  auto state = std::make_shared<tolva::AuthState>();
  state->dir = dir;
  return [state](std::uint64_t round) {
    const auto b = static_cast<std::uint8_t>(round % 2);
    {
      std::lock_guard lock(state->client_keys_mutex);
      state->client_keys["123456789"] = {"c2FsdA==", 10000u + b, std::vector<std::uint8_t>(32, b)};
    }
    tolva::save_client_keys(*state);
  };
}

// The text of an exported device key, from a fixed seed.
std::string device_key(std::uint8_t fill) {
  const std::array<std::uint8_t, 32> seed = [fill] {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
  }();
  return std::string(tolva::kPrivateKeyMarker) + " " +
         tolva::base64_encode(tolva::pkcs8_document(tolva::key_pair_from_seed(seed)));
}

std::optional<std::string> device_key_text(const fs::path& dir) {
  std::optional<tolva::KeyPair> pair = tolva::load_private_key(dir);
  if (!pair) return std::nullopt;
  return tolva::public_key_base64(*pair);
}

std::optional<std::string> server_addr_text(const fs::path& dir) {
  auto addr = tolva::read_last_server_address(dir / "server.addr");
  if (!addr) return std::nullopt;
  return addr->address().to_string() + ":" + std::to_string(addr->port());
}

tolva::ConnLogEntry conn_entry(std::uint64_t t) {
  tolva::ConnLogEntry e;
  e.t = t;
  e.dir = "in";
  e.id = "123456789";
  e.name = "书房的电脑 " + std::to_string(t);
  e.svcs = {"desktop", "files", "shell"};
  e.secs = t % 97;
  e.path = "direct";
  e.addr = "127.0.0.1:31150";
  e.via = {"password"};
  return e;
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The next start opens the log; the log is then whole when every line reads, the times run on
// without a gap (each line was appended once, none lost or doubled by a trim) and the newest
// line is the one the query shows first. Kills in trim after trim leave a line more each time,
// until a trim gets to its end.
std::optional<std::string> conn_log_text(const fs::path& dir) {
  auto log = std::make_shared<tolva::ConnLog>();
  tolva::open_conn_log(*log, dir);
  const std::vector<std::string> lines = file_lines(dir / "connlog.jsonl");
  if (lines.empty()) return std::nullopt;
  std::optional<std::uint64_t> last;
  for (const std::string& line : lines) {
    std::optional<tolva::ConnLogEntry> e = tolva::parse_conn_log_line(line);
    if (!e || (last && e->t != *last + 1)) return std::nullopt;
    last = e->t;
  }
  const Json reply = tolva::query_conn_log(*log, 1);
  if (reply["entries"].size() != 1 || reply["entries"][0]["t"] != *last) return std::nullopt;
  return "whole";
}

Rewrite conn_log_writer(const fs::path& dir) {
  auto log = std::make_shared<tolva::ConnLog>();
  tolva::open_conn_log(*log, dir);
  const std::vector<std::string> lines = file_lines(dir / "connlog.jsonl");
  auto next = std::make_shared<std::uint64_t>(0);
  if (!lines.empty()) {
    if (auto e = tolva::parse_conn_log_line(lines.back())) *next = e->t + 1;
  }
  return [log, next](std::uint64_t) { tolva::append_conn_log(*log, conn_entry((*next)++)); };
}

// The next start loads the identity; a complete pair on disk must be the one it keeps.
std::optional<std::string> identity_text(const fs::path& dir) {
  std::optional<std::pair<std::string, std::string>> before;
  if (fs::exists(dir / "cert.der") && fs::exists(dir / "key.der")) {
    before.emplace(file_text(dir / "cert.der"), file_text(dir / "key.der"));
  }
  auto got = tolva::load_or_create_identity(dir);
  if (!got) return std::nullopt;
  const std::string cert(got->cert_der.begin(), got->cert_der.end());
  const std::string key(got->key_der.begin(), got->key_der.end());
  if (before && (before->first != cert || before->second != key)) return std::nullopt;
  return "loaded";
}

std::vector<KillCase> kill_cases() {
  using Mode = KillCase::Mode;
  return {
      {"tolva_json_first_start", Mode::first_start, nullptr,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t) { static_cast<void>(tolva::create_default_config(dir)); };
       },
       [](const fs::path& dir) -> std::optional<std::string> {
         if (!tolva::create_default_config(dir)) return std::nullopt;
         return config_text(dir);
       }},
      {"tolva_json_server_moved", Mode::first_start,
       [](const fs::path& dir) { seed_config(dir, "198.51.100.100:31150"); },
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t) { static_cast<void>(tolva::load_config(dir)); };
       },
       config_text},
      {"tolva_json_settings", Mode::replace, seed_plain_config,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t round) {
           static_cast<void>(
               tolva::rewrite_settings_file(dir, settings_change(round), password_hash(round)));
         };
       },
       config_text},
      {"tolva_json_forwards", Mode::replace, seed_plain_config,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t round) {
           if (round % 2 == 0) {
             tolva::save_forward(dir, "127.0.0.1:2222", "123456789", "127.0.0.1", 22);
           } else {
             tolva::remove_saved_forward(dir, "127.0.0.1:2222");
           }
         };
       },
       config_text},
      {"tolva_json_clip_keep", Mode::replace, seed_plain_config,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t round) {
           std::vector<std::string> peers{"123456789"};
           if (round % 2 == 0) peers.push_back("fp:" + std::string(64, 'c'));
           static_cast<void>(tolva::save_clip_keep(dir, peers));
         };
       },
       config_text},
      {"keys_json", Mode::replace, nullptr, client_keys_writer, client_keys_text},
      {"peers_json", Mode::replace, nullptr,
       [](const fs::path& dir) { return memory_writer(dir, "peers"); },
       [](const fs::path& dir) { return memory_text(dir, "peers"); }},
      {"direct_json", Mode::replace, nullptr,
       [](const fs::path& dir) { return memory_writer(dir, "direct"); },
       [](const fs::path& dir) { return memory_text(dir, "direct"); }},
      {"macs_json", Mode::replace, nullptr,
       [](const fs::path& dir) { return memory_writer(dir, "macs"); },
       [](const fs::path& dir) { return memory_text(dir, "macs"); }},
      {"id", Mode::replace, nullptr, [](const fs::path& dir) { return memory_writer(dir, "id"); },
       [](const fs::path& dir) { return memory_text(dir, "id"); }},
      {"server_addr", Mode::replace, nullptr,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t round) {
           const auto addr =
               boost::asio::ip::make_address(round % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
           tolva::write_last_server_address(dir / "server.addr",
                                            {addr, static_cast<std::uint16_t>(1000 + round % 2)});
         };
       },
       server_addr_text},
      {"connlog_jsonl", Mode::replace,
       [](const fs::path& dir) {
         std::string text;
         for (std::uint64_t t = 0; t < tolva::kConnLogKeep + 50; ++t) {
           text += tolva::conn_log_line(conn_entry(t)) + "\n";
         }
         put_file(dir / "connlog.jsonl", text);
       },
       conn_log_writer, conn_log_text,
       static_cast<int>(tolva::kConnLogTrimAt - tolva::kConnLogKeep + 1)},
      {"cert_key_der", Mode::first_start, nullptr,
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t) { static_cast<void>(tolva::load_or_create_identity(dir)); };
       },
       identity_text},
      {"id_tolva", Mode::replace,
       [](const fs::path& dir) {
         static_cast<void>(tolva::import_device_key(dir, device_key(1), "a", "1"));
       },
       [](const fs::path& dir) -> Rewrite {
         return [dir](std::uint64_t round) {
           const auto fill = static_cast<std::uint8_t>(2 + round % 2);
           static_cast<void>(tolva::import_device_key(dir, device_key(fill), "a", "1"));
         };
       },
       device_key_text},
  };
}

// Test names show the file, not the bytes of the case.
void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class KillSafety : public ::testing::TestWithParam<KillCase> {};

// The directory of the n-th first start under `parent`, its seed written before it gets its
// name, so that a kill while seeding leaves only a directory that is never looked at.
fs::path first_start_dir(const fs::path& parent, std::uint64_t n, const KillCase& c) {
  const fs::path prep = parent / (std::to_string(n) + ".prep");
  const fs::path dir = parent / std::to_string(n);
  fs::create_directories(prep);
  if (c.seed) c.seed(prep);
  fs::rename(prep, dir);
  return dir;
}

// The first starts a kill may have cut: the last two begun.
std::vector<fs::path> last_first_starts(const fs::path& parent) {
  std::vector<std::uint64_t> begun;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos)
      begun.push_back(std::stoull(name));
  }
  std::sort(begun.rbegin(), begun.rend());
  if (begun.size() > 2) begun.resize(2);
  std::vector<fs::path> out;
  for (std::uint64_t n : begun) out.push_back(parent / std::to_string(n));
  return out;
}

TEST_P(KillSafety, EveryKillLeavesTheOldOrTheNewContent) {
  const KillCase& c = GetParam();
  // The next starts' notes (a default configuration made) would fill the test's output.
  const spdlog::level::level_enum level = spdlog::get_level();
  spdlog::set_level(spdlog::level::warn);
  struct RestoreLevel {
    spdlog::level::level_enum level;
    ~RestoreLevel() { spdlog::set_level(level); }
  } restore{level};
  KillDir tmp;
  const fs::path base = tmp.path();
  const bool first_start = c.mode == KillCase::Mode::first_start;
  // One cycle of writes: rewrites of the file, or first starts one after another.
  auto cycle = [&c, first_start](const fs::path& dir, std::uint64_t from, std::uint64_t count) {
    if (first_start) {
      for (std::uint64_t n = from; n < from + count; ++n) {
        c.writer(first_start_dir(dir, n, c))(n);
      }
      return;
    }
    Rewrite rewrite = c.writer(dir);
    for (std::uint64_t n = from; n < from + count; ++n) rewrite(n);
  };

  // The contents a kill may leave: before the rewrites and after either of them. A first start
  // counts the start from nothing and the start after a finished creation.
  std::set<std::string> accepted;
  const fs::path live = base / "live";
  fs::create_directories(live);
  if (c.seed && !first_start) {
    c.seed(live);
    accepted.insert(c.load(live).value_or("the seed does not load"));
  }
  if (first_start) {
    std::optional<std::string> from_nothing = c.load(first_start_dir(base, 0, c));
    ASSERT_TRUE(from_nothing) << "a start with nothing written";
    accepted.insert(*from_nothing);
  }
  constexpr std::uint64_t kMeasured = 8;
  Clock::duration one_write{};
  for (std::uint64_t round = 0; round < 2; ++round) {
    const std::uint64_t count = std::max<std::uint64_t>(c.cycle, kMeasured);
    std::optional<Clock::duration> took = run_in_child([&] { cycle(live, round, count); });
    ASSERT_TRUE(took);
    one_write = std::max(one_write, *took / static_cast<std::int64_t>(count));
    for (const fs::path& dir : first_start ? last_first_starts(live) : std::vector{live}) {
      std::optional<std::string> got = c.load(dir);
      ASSERT_TRUE(got) << dir << " after finished writes";
      accepted.insert(*got);
    }
    if (first_start) fs::remove_all(live);
  }

  // Kills land anywhere in a window a cycle and a half long, so every stage of a write is hit.
  const auto window =
      std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(one_write * 1.5 * c.cycle),
                 std::chrono::microseconds(100), std::chrono::microseconds(30000));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> pick(0, window.count());
  int mid_write = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const auto from = static_cast<std::uint64_t>(kill);
    // The child first makes one write of its own, so that the window starts in the steady
    // state of writing and not in the child's first page faults.
    const std::uint64_t warm = from * 2;
    const bool killed = kill_during(
        [&] {
          cycle(live, warm, 1);
          return [&] { cycle(live, warm + 1, std::numeric_limits<std::uint64_t>::max() / 2); };
        },
        std::chrono::microseconds(pick(random)));
    ASSERT_TRUE(killed) << "kill " << kill;

    // A first start's load is the next start: it must take or remove what the kill left. A
    // rewritten file's next writer is the next kill's child, which starts over any leftover;
    // now and then a whole cycle runs to its end to show that nothing stays behind.
    const bool settle = !first_start && kill % 25 == 24;
    for (const fs::path& dir : first_start ? last_first_starts(live) : std::vector{live}) {
      if (!tmp_files(dir).empty()) ++mid_write;
      std::optional<std::string> got = c.load(dir);
      ASSERT_TRUE(got) << "kill " << kill << " left a file the next start cannot load";
      ASSERT_TRUE(accepted.contains(*got)) << "kill " << kill << " left neither old nor new:\n"
                                           << *got;
      if (settle) {
        ASSERT_TRUE(run_in_child([&] { cycle(dir, from, c.cycle); })) << "kill " << kill;
        got = c.load(dir);
        ASSERT_TRUE(got && accepted.contains(*got)) << "kill " << kill;
      }
      if (first_start || settle) {
        EXPECT_EQ(tmp_files(dir), std::vector<std::string>{})
            << "kill " << kill << ": a temporary file outlived the next start";
      }
    }
    if (first_start) fs::remove_all(live);
  }
  std::cout << c.name << ": one write "
            << std::chrono::duration_cast<std::chrono::microseconds>(one_write).count()
            << " us, window " << window.count() << " us, survived " << kKills << " kills, "
            << mid_write << " of them in the middle of a write\n";
}

INSTANTIATE_TEST_SUITE_P(Files, KillSafety, ::testing::ValuesIn(kill_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
