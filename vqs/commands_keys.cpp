// The key pair of this machine (through the daemon) and the authorized_keys file (edited here).
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tolva/core/authkeys.hpp"
#include "tolva/core/config.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"

namespace vqs {

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (!f && !f.eof()) return std::nullopt;
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

using tolva::AuthorizedKey;
using tolva::AuthorizedKind;

bool same_entry(const AuthorizedKey& a, const AuthorizedKey& b) {
  return a.kind == b.kind &&
         (a.kind == AuthorizedKind::key ? a.key == b.key : a.device == b.device);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

Task<CmdResult> key_device_line(fs::path dir) {
  std::string name = tolva::device_name();
  std::string id(vq::trim_white(read_file(dir / "id").value_or("")));
  Result<CtlStream> conn = co_await local_connect(dir);
  if (conn) {
    tolva::IpcReq request = tolva::ipc::Status{};
    Result<std::optional<nlohmann::json>> reply = co_await exchange_on(*conn, std::move(request));
    if (!reply) co_return reply.error();
    if (*reply) {
      if (auto n = json_str(**reply, "name")) name = *n;
      if (const nlohmann::json* server = member(**reply, "server")) {
        if (auto i = json_str(*server, "id")) id = *i;
      }
    }
  }
  if (id.empty()) id = "-";
  fs::path cert = dir / "cert.der";
  std::optional<std::string> bytes = read_file(cert);
  if (!bytes) {
    co_return vq::Error::io(vq::IoKind::not_found, "No such file or directory (os error 2)")
        .context("读 " + cert.string() + "（本机还没起过 tolva？）");
  }
  std::cout << tolva::key_export_line(vq::net::fingerprint(bytes_of(*bytes)), name, id) << "\n";
  co_return 0;
}

}  // namespace

Task<CmdResult> cmd_key(fs::path dir, Args args) {
  for (const auto& a : args) {
    if (a == "--device") co_return co_await key_device_line(dir);
  }
  std::optional<nlohmann::json> patch;
  const std::string word = args.empty() ? "" : args[0];
  if (word == "gen" || word == "clear" || word == "export") {
    patch = nlohmann::json{{"key", word}};
  } else if (word == "import") {
    std::string text;
    if (args.size() >= 2 && args[1] != "-") {
      text = join(std::vector<std::string>(args.begin() + 1, args.end()), " ");
    } else {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      if (std::cin.bad()) co_return vq::Error::io(vq::IoKind::other, "读不了标准输入");
    }
    patch = nlohmann::json{{"key", nlohmann::json{{"import", std::string(vq::trim_white(text))}}}};
  } else if (!args.empty()) {
    co_return Error::msg("不认识「" + word +
                         "」：vqs key [gen | import [那一行 | -] | export | clear | --device]");
  }
  Result<nlohmann::json> reply = co_await settings_exchange(dir, std::move(patch));
  if (!reply) co_return reply.error();
  if (word == "clear") {
    std::cout << "本机的密钥删了（固定密码"
              << (json_true(*reply, "password_set") ? "还在" : "也没设") << "）\n";
    co_return 0;
  }
  if (word == "export") {
    auto private_line = json_str(*reply, "key_private");
    if (!private_line) co_return Error::msg("本机没有密钥（vqs key gen 生成）");
    std::cerr << "下面这一行就是密钥（私钥），别发给别人；在自己别的设备上 vqs key import "
                 "它，或者界面里「导入密钥」：\n";
    std::cerr.flush();
    std::cout << *private_line << "\n";
    co_return 0;
  }
  auto public_line = json_str(*reply, "key_public");
  if (!public_line) {
    co_return Error::msg(
        "本机没有密钥：vqs key gen 生成一把，或者 vqs key import "
        "导入自己别的设备导出的；只认这一台的写法：vqs key --device");
  }
  if (word == "gen" || word == "import") {
    std::cerr << "本机放好密钥了（固定密码"
              << (json_true(*reply, "password_set") ? "照样能用" : "没设")
              << "）。自己别的设备都导入同一把：这边 vqs key export，那边 vqs key import\n";
    std::cerr.flush();
  }
  std::cout << *public_line << "\n";
  co_return 0;
}

CmdResult cmd_authorize(const fs::path& dir, const Args& args) {
  const fs::path file = dir / "authorized_keys";
  const std::string content = read_file(file).value_or("");
  const std::vector<std::string> lines = split_lines(content);
  std::vector<AuthorizedKey> entries;
  for (const auto& l : lines) {
    if (auto e = tolva::parse_authorized_key_line(l)) entries.push_back(std::move(*e));
  }
  if (args.empty()) {
    if (entries.empty()) {
      std::cout
          << file.string()
          << " 里没有（自己别的设备 vqs key 打出那一行，这边 vqs authorize \"<那一行>\" 加上）\n";
      return 0;
    }
    for (const auto& e : entries)
      std::cout << tolva::authorized_entry_label(e) << "  " << e.comment << "\n";
    return 0;
  }
  if (args[0] == "--rm") {
    if (args.size() < 2) return Error::msg("删哪一个？vqs authorize --rm <公钥或指纹开头几位>");
    const std::string prefix = lower(args[1]);
    std::vector<const AuthorizedKey*> matches;
    for (const auto& e : entries) {
      std::string candidate =
          e.kind == AuthorizedKind::key
              ? tolva::public_key_line(e).substr(std::string("tolva-ed25519 ").size())
              : e.device;
      if (lower(candidate).starts_with(prefix)) matches.push_back(&e);
    }
    if (matches.empty()) return Error::msg("「" + args[1] + "」对不上哪一个");
    if (matches.size() > 1) {
      return Error::msg("「" + args[1] + "」对上了 " + std::to_string(matches.size()) +
                        " 个，多写几位");
    }
    const AuthorizedKey removed = *matches[0];
    std::vector<std::string> kept;
    for (const auto& l : lines) {
      auto e = tolva::parse_authorized_key_line(l);
      if (e && same_entry(*e, removed)) continue;
      kept.push_back(l);
    }
    std::string out = join(kept, "\n");
    if (!kept.empty()) out += "\n";
    if (Result<void> w = vq::replace_file(file, out, vq::TmpName::extension); !w) return w.error();
    std::cout << "删了 " << tolva::authorized_entry_label(removed) << "（马上生效）\n";
    return 0;
  }
  const std::string text = join(args, " ");
  std::optional<AuthorizedKey> entry = tolva::parse_authorized_key_line(text);
  if (!entry) {
    if (auto fp = vq::net::normalize_fingerprint(text)) {
      entry = AuthorizedKey{};
      entry->kind = AuthorizedKind::device;
      entry->device = *fp;
    }
  }
  if (!entry) {
    return Error::msg(
        "不像公钥那一行：要 tolva-ed25519 <公钥> [备注]（vqs key 打出来的），或者 tolva <64 "
        "位指纹> "
        "[备注]（vqs key --device）");
  }
  for (const auto& e : entries) {
    if (same_entry(e, *entry)) {
      std::cout << "已经在里面了\n";
      return 0;
    }
  }
  std::string line = tolva::public_key_line(*entry) + " " + entry->comment;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::string out = content;
  if (!out.empty() && out.back() != '\n') out += "\n";
  out += line + "\n";
  if (Result<void> w = vq::replace_file(file, out, vq::TmpName::extension); !w) return w.error();
  std::cout << "加上了：" << tolva::authorized_entry_label(*entry) << " " << entry->comment
            << "（马上生效：拿着它的设备连本机不用密码、什么都能用）\n";
  return 0;
}

}  // namespace vqs
