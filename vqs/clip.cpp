// The clipboard commands: the clipboard protocol spoken on a peer stream the daemon relays, and
// the history requests answered by the daemon.
#include "vqs/clip.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "tolva/clip/clip_sync.hpp"
#include "tolva/clip/history_md.hpp"
#include "tolva/clip/history_parse.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/blocking.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_clip.hpp"

namespace vqs {

namespace {

using vq::msg::ClipContent;

// 64 MiB, the cap clip_history_call puts on one reply. A whole listing, or a picture as base64
// text, arrives as a single reply and has to fit.
constexpr std::size_t kHistoryReplyMax = 67108864;

// Callers pass errno directly, before any further call of theirs could overwrite it.
Error os_error(int err) { return Error::os(err, std::system_category().message(err)); }

Result<std::vector<std::uint8_t>> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return os_error(errno).context("读 " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
  if (f.bad()) return os_error(errno).context("读 " + path);
  return bytes;
}

// Replaces an existing file. A failure part of the way leaves the file cut short, since the old
// content is dropped on opening.
Result<void> write_file_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers, so a full disk may show only when the rest is flushed. Closing before the
  // last test turns that into an error instead of a silent loss.
  if (f) f.close();
  if (!f) return os_error(errno).context("写不了 " + path);
  return {};
}

Result<std::string> read_all_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal may interrupt the read before any byte has arrived; that is no failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, not per block: a character of several bytes may be split between
  // two reads.
  if (!vq::valid_utf8(text)) return Error::msg("stream did not contain valid UTF-8");
  return text;
}

// Reads one clipboard content from the peer and puts text on standard output or a picture into a
// file. Every remark goes to standard error, so redirected output holds nothing but the peer's
// text.
Task<CmdResult> clip_get(CtlStream& stream, boost::asio::any_io_executor blocking) {
  Result<vq::msg::ClipReceived> got = co_await vq::msg::read_clip(stream, blocking);
  if (!got) co_return got.error();
  if (const auto* text = std::get_if<vq::msg::ClipText>(&got->content)) {
    // Redirected, the text is data and goes as it came; a terminal would act on its controls.
    std::cout << (::isatty(STDOUT_FILENO) == 1 ? shown_lines(text->text) : text->text);
    std::cout.flush();
    co_return 0;
  }
  if (std::holds_alternative<vq::msg::ClipEmpty>(got->content)) {
    std::cerr << "对方剪贴板是空的\n";
    // An empty clipboard is a success with no output; a script sees status 0 and an empty standard
    // output.
    co_return 0;
  }
  // Text and empty are handled above, so the picture is what is left. std::get would throw if the
  // content held anything else.
  const auto& image = std::get<vq::msg::ClipImage>(got->content);
  std::string file;
  if (std::optional<std::string> out = env_text("VQS_CLIP_OUT")) {
    file = *out;
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    if (secs < 0) co_return Error::msg("系统时间早于 1970 年");
    // A relative name such as tolva-clip-1700000000.png, so the file lands in the working
    // directory.
    file = fmt::format("tolva-clip-{}.png", secs);
  }
  // Takes the picture by reference, which holds across the co_await because got lives in this
  // coroutine's frame until it ends.
  auto encode = [&image] {
    return vq::msg::encode_png_rgba(image.width, image.height, image.rgba);
  };
  Result<std::vector<std::uint8_t>> png = co_await tolva::run_blocking(blocking, encode);
  if (!png) co_return png.error();
  Result<void> written = write_file_bytes(
      file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!written) co_return written.error();
  std::cerr << "对方剪贴板是图片 " << image.width << "×" << image.height << "，存到 " << file
            << "\n";
  co_return 0;
}

// The picture of `set --image`: an 8-bit RGBA PNG goes as it is, any other is converted.
Task<Result<void>> send_image_file(CtlStream& stream, const std::string& path,
                                   boost::asio::any_io_executor blocking) {
  Result<std::vector<std::uint8_t>> bytes = read_file_bytes(path);
  if (!bytes) co_return bytes.error();
  Result<tolva::PngDims> dims = tolva::png_dimensions(*bytes);
  if (!dims) co_return dims.error();
  // Tested on the dimensions that png_dimensions reports, before any decoding, so a small file
  // that claims a huge picture is refused without its pixels being unpacked.
  Result<void> size = check_clip_image_size(dims->w, dims->h, bytes->size());
  if (!size) co_return size;
  if (dims->rgba8) {
    // The record states the length of the file, and the raw bytes follow it directly on the
    // stream. Nothing may be written between the two, and the count must match what write_all
    // sends.
    const vq::msg::ClipMsg record = vq::msg::clip_msg::Image{dims->w, dims->h, bytes->size(), {}};
    Result<void> head = co_await vq::msg::write_msg(stream, record);
    if (!head) co_return head;
    co_return co_await vq::msg::write_all(stream, std::span<const std::uint8_t>(*bytes));
  }
  // bytes is captured by reference and has to outlive the decoding; it stays in the coroutine's
  // frame meanwhile.
  auto decode = [&bytes] { return vq::msg::decode_png_rgba(*bytes); };
  Result<vq::msg::ClipImage> image = co_await tolva::run_blocking(blocking, decode);
  if (!image) co_return image.error();
  const ClipContent content = std::move(*image);
  co_return co_await vq::msg::write_clip(stream, content, blocking);
}

// All of standard input as the text; a terminal is told what to type. An empty input is
// refused: a script whose input ran dry would otherwise blank the peer's clipboard unnoticed,
// and an empty argument is there to empty it on purpose.
Result<std::string> stdin_text(const std::string& peer) {
  // The prompt appears only when someone is typing; piped input is read without a word.
  if (::isatty(STDIN_FILENO) == 1) {
    // One write: std::cerr is unbuffered and a reader may act on the prompt's first half.
    const std::string prompt = "输入要放进 " + peer + " 剪贴板的文字，Ctrl-D 结束（或者 vqs " +
                               peer + " clip set 文字）：\n";
    std::cerr << prompt << std::flush;
  }
  Result<std::string> input = read_all_stdin();
  if (!input) return input.error();
  if (input->empty()) {
    return Error::msg("标准输入是空的，没动 " + peer + " 的剪贴板（要清成空文字：vqs " + peer +
                      " clip set ''）");
  }
  return input;
}

Task<CmdResult> clip_set(CtlStream& stream, const std::string& peer, std::optional<std::string> arg,
                         std::optional<std::string> image_after_flag,
                         boost::asio::any_io_executor blocking) {
  Result<void> sent;
  // An absent argument never equals the flag. The word --image can't be set as clipboard text
  // through the argument, but standard input takes it.
  if (arg == "--image") {
    // The environment variable wins over the path on the command line; the path is used only when
    // env_text gives none.
    std::optional<std::string> file = env_text("VQS_CLIP_IMAGE");
    if (!file) file = std::move(image_after_flag);
    if (!file) co_return Error::msg("--image 后面要图片文件");
    sent = co_await send_image_file(stream, *file, blocking);
  } else {
    std::string text;
    // Presence decides, not content: an empty argument is sent as an empty text, while an absent
    // one makes the command read standard input.
    if (arg) {
      text = std::move(*arg);
    } else {
      Result<std::string> input = stdin_text(peer);
      if (!input) co_return input.error();
      text = std::move(*input);
    }
    const ClipContent content = vq::msg::ClipText{std::move(text)};
    sent = co_await vq::msg::write_clip(stream, content, blocking);
  }
  if (!sent) co_return sent.error();
  // Writing without an error proves only that the data left; the peer's answer decides. There are
  // three ways to fail: the read itself, no answer at all, and an answer that says no, whose
  // reason becomes the error text.
  auto answer = co_await vq::msg::read_msg_max<vq::msg::Resp>(stream, kReplyMax);
  if (!answer) co_return answer.error();
  if (!*answer) co_return Error::msg("对方没回");
  if ((*answer)->ok) co_return 0;
  co_return Error::msg((*answer)->why.value_or(""));
}

}  // namespace

// Returns the word after the first --image whatever it looks like, and none when the flag comes
// last or is missing.
std::optional<std::string> image_arg_after_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--image") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<void> check_clip_image_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  // Checks by division, since the product could wrap: 8589934592 on both sides is 2 to the 66th,
  // which wraps to 0 and would pass the pixel limit. A width of 0 is tested first to keep the
  // division valid.
  const bool overflow = width != 0 && height > UINT64_MAX / width;
  // The order counts: the product in the last operand is computed only when overflow is false.
  if (bytes > vq::msg::clip_max_image_bytes || overflow ||
      width * height > vq::msg::clip_max_image_pixels) {
    return Error::msg(fmt::format("图片太大：{}×{}，{} 字节", width, height, bytes));
  }
  return {};
}

// Opens a stream to the peer through the daemon with the action as request, then hands it to the
// branch for that action. All three branches use the same stream, which belongs to opened and must
// live until they finish.
Task<CmdResult> cmd_clip(fs::path dir, std::string peer, std::optional<std::string> action,
                         std::optional<std::string> arg,
                         std::optional<std::string> image_after_flag) {
  const std::string act = action.value_or("get");
  // Encoding, decoding and the clipboard's own work, off the command's only thread.
  boost::asio::thread_pool blocking(1);
  // Declared after the thread pool whose executor it is given, so it is destroyed first.
  std::optional<tolva::ClipAccess> access;
  // The local clipboard is opened before the peer is contacted, so a machine without a usable one
  // fails without opening a stream.
  if (act == "sync") {
    Result<tolva::ClipAccess> opened = tolva::x11_clip_access(blocking.get_executor());
    if (!opened) co_return opened.error();
    access = std::move(*opened);
  }
  // The action goes out as typed. An unknown word is named in the error below only if the stream
  // could be opened.
  vq::msg::Req request = vq::msg::req::Clip{act, std::nullopt};
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  CtlStream& stream = opened->stream;
  if (act == "get") co_return co_await clip_get(stream, blocking.get_executor());
  if (act == "set") {
    co_return co_await clip_set(stream, peer, std::move(arg), std::move(image_after_flag),
                                blocking.get_executor());
  }
  if (act != "sync") co_return Error::msg("clip 只认 get / set / sync，不认识 " + act);
  std::cerr << "剪贴板跟 " << peer << " 同步中，Ctrl-C 结束\n";
  Result<void> ended =
      co_await tolva::clip_apply_incoming(stream, std::move(*access), std::nullopt, {});
  if (!ended) co_return ended.error();
  // Syncing has no successful end: even when the loop returns without an error, the command
  // reports that the peer closed.
  co_return Error::msg("对方关了");
}

// ---- clip history
// -------------------------------------------------------------------------------------

namespace {

// Ties a typed word to the action sent to the daemon. Several words may share one action, and
// needs_number makes plan_clip_history refuse the word without an entry number.
struct HistoryAction {
  std::string_view word;
  std::string_view act;
  bool needs_number;
};

// The first row must stay list, because plan_clip_history takes it by position when no word is
// given. Two actions are not typed words: md comes from list with --md, and png is asked for by
// cmd_clip_history itself.
constexpr HistoryAction kHistoryActions[] = {
    {"list", "list", false},      {"rm", "del", true},    {"del", "del", true},
    {"show", "peek", true},       {"peek", "peek", true}, {"clear", "clear", false},
    {"copy", "copy", true},       {"send", "send", true}, {"take", "take", true},
    {"restore", "restore", true}, {"on", "on", false},    {"off", "off", false},
};

// "#3" and "+3" are 3.
Result<std::uint64_t> parse_entry_number(const std::string& word) {
  std::string_view digits = word;
  while (digits.starts_with('#')) digits.remove_prefix(1);
  // parse_unsigned_opt accepts the "+". A lone "#" leaves an empty text and is refused, and the
  // error quotes the word as it was typed.
  std::optional<std::uint64_t> n = parse_unsigned_opt(digits, UINT64_MAX);
  if (!n) return Error::msg("编号要是数字：" + word);
  return *n;
}

// The time from its sixth character on: "MM-DD hh:mm".
std::string month_day_time(std::int64_t t_ms, std::int32_t tz) {
  const std::string full = tolva::format_history_time(t_ms, tz);
  std::size_t at = 0;
  // Skips five whole characters, each with its UTF-8 continuation bytes: "2024-05-06 07:08"
  // becomes "05-06 07:08". A shorter text gives an empty result rather than an out-of-range cut.
  for (int skipped = 0; skipped < 5 && at < full.size(); ++skipped) {
    ++at;
    while (at < full.size() && (static_cast<unsigned char>(full[at]) & 0xC0) == 0x80) ++at;
  }
  return full.substr(at);
}

// Cuts only between characters, so the result never ends in half of a multi-byte one. A text with
// fewer than n characters comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

std::string history_entry_line(const nlohmann::json& e, std::int32_t tz) {
  const nlohmann::json* id = member(e, "id");
  std::int64_t t = 0;
  if (const nlohmann::json* tv = member(e, "t");
      tv && (tv->is_number_integer() || tv->is_number_unsigned())) {
    // A number above INT64_MAX would turn negative in the conversion, so it is shown as time 0,
    // like a missing or non-integer time.
    if (tv->is_number_unsigned() && tv->get<std::uint64_t>() > INT64_MAX) {
      t = 0;
    } else {
      t = tv->get<std::int64_t>();
    }
  }
  // The id is printed as whatever JSON it is and padded to four characters, so "#7" and "#1234"
  // are followed by the same column.
  std::string line =
      "#" + pad_right(id ? compact(*id) : "null", 4) + " " + month_day_time(t, tz) + "  ";
  // An entry with any other kind, or with none, is described as text.
  if (json_str(e, "kind") == "image") {
    // Whole KB, rounded down: 1536 bytes show as 1 and 1000 bytes as 0. Missing dimensions show as
    // null.
    line += fmt::format("图片 {}×{}  {} KB", json_compact(e, "w"), json_compact(e, "h"),
                        json_u64(e, "bytes").value_or(0) / 1024);
  } else {
    line += fmt::format("文字 {} 字节", json_compact(e, "bytes"));
  }
  if (std::optional<std::string> from = json_str(e, "from")) {
    // The device's name is preferred with its id in brackets; without a name the id stands alone.
    // Both come from outside and are escaped.
    if (std::optional<std::string> name = json_str(e, "from_name")) {
      line += fmt::format("  从 {}（{}）收到", escape_controls(*name), escape_controls(*from));
    } else {
      line += fmt::format("  从 {} 收到", escape_controls(*from));
    }
  }
  const nlohmann::json* names = member(e, "sent_to_names");
  // Names are used when the reply has them as an array, otherwise the plain ids. The same key then
  // serves the type test and the reading.
  const char* key = names && names->is_array() ? "sent_to_names" : "sent_to";
  if (const nlohmann::json* to = member(e, key); to && to->is_array()) {
    line += "  发给过 " + escape_controls(join(json_texts(e, key), "、"));
  }
  return line;
}

// Puts a many-line text on one line, with a mark in place of each line feed, and returns nothing
// for an entry without text, so the listing has no blank line there.
std::string history_preview_line(const nlohmann::json& e) {
  std::optional<std::string> text = json_str(e, "text");
  if (!text) return {};
  std::string joined;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text->find('\n', start);
    joined += text->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    joined += " ⏎ ";
    start = nl + 1;
  }
  // Counted after the marks went in, so each takes three of the 100 characters. Exactly 100 gets
  // no ellipsis; 101 does.
  const bool longer = char_count(joined) > 100;
  // Cut first and escaped second: the limit counts the text's own characters, and no written-out
  // control can be split by the cut. The ellipsis also appears when the daemon says it sent only a
  // preview.
  return "      " + escape_controls(first_chars(joined, 100)) +
         (longer || json_true(e, "preview") ? "…" : "") + "\n";
}

// One request on a connection of its own. A failed exchange, a missing reply and a reply without a
// true ok all become errors, so a caller that gets a value may read its members without testing ok
// again.
Task<Result<nlohmann::json>> clip_history_call(fs::path dir, tolva::ipc::ClipHistory request) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  tolva::IpcReq wrapped = std::move(request);
  Result<std::optional<nlohmann::json>> reply =
      co_await exchange_on(*conn, std::move(wrapped), kHistoryReplyMax);
  if (!reply) co_return reply.error();
  if (!*reply) co_return Error::msg("tolva 没回");
  if (!json_true(**reply, "ok")) co_return Error::msg(json_str_or(**reply, "why", "没成"));
  co_return std::move(**reply);
}

}  // namespace

// Sorts the words in one pass, with options allowed before, between or after the others, and only
// then looks up the action. It contacts nobody, so a bad command line fails before the daemon is
// asked.
Result<HistoryPlan> plan_clip_history(const std::vector<std::string>& words,
                                      const std::string& prefix) {
  HistoryPlan plan;
  bool md = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      plan.json = true;
    } else if (w == "--md") {
      md = true;
    } else if (w == "-n") {
      std::optional<std::uint64_t> n;
      // A missing next word and one that is not a number give the same error. The word used is
      // skipped below so that it isn't taken for an entry number.
      if (i + 1 < words.size()) n = parse_unsigned_opt(words[i + 1], UINT64_MAX);
      if (!n) return Error::msg("-n 后面要条数");
      plan.limit = *n;
      ++i;
    } else if (w == "-o") {
      if (i + 1 >= words.size()) return Error::msg("-o 后面要文件名");
      // Takes the next word as it is, even when it begins with a hyphen.
      plan.out = words[++i];
    } else {
      positional.push_back(w);
    }
  }
  const HistoryAction* action = nullptr;
  if (positional.empty()) {
    action = &kHistoryActions[0];
  } else {
    plan.word = positional[0];
    // The words in the table are unique, so running on after a match changes nothing.
    for (const HistoryAction& a : kHistoryActions) {
      if (a.word == plan.word) action = &a;
    }
    if (!action) {
      return Error::msg("clip history 不认识 " + plan.word +
                        "（list / show / rm / clear / copy / send / take / restore / on / "
                        "off，--json、--md、-n、-o）");
    }
    // Every word after the action must be a number, also for actions that need none: "list abc" is
    // refused, while "list 3" passes 3 along in ids.
    for (std::size_t i = 1; i < positional.size(); ++i) {
      Result<std::uint64_t> n = parse_entry_number(positional[i]);
      if (!n) return n.error();
      plan.ids.push_back(*n);
    }
  }
  plan.act = std::string(action->act);
  // --md changes only a listing and is ignored for other actions. It becomes an action of its own,
  // so with --json as well the output is still Markdown.
  if (plan.act == "list" && md) plan.act = "md";
  if (action->needs_number && plan.ids.empty()) {
    // Shows the word the user typed, not the action behind it. With the prefix "123 " and the word
    // rm, the example reads "vqs 123 clip history rm <编号>".
    return Error::msg(
        fmt::format("要给编号：vqs {0}clip history {1} <编号>（编号看 vqs {0}clip history）",
                    prefix, plan.word));
  }
  return plan;
}

tolva::ipc::ClipHistory clip_history_req(std::string peer, std::string act,
                                         std::vector<std::uint64_t> ids, std::uint64_t limit,
                                         bool full, std::int32_t tz) {
  tolva::ipc::ClipHistory req;
  req.peer = std::move(peer);
  req.act = std::move(act);
  req.ids = std::move(ids);
  req.limit = limit;
  req.full = full;
  req.tz = tz;
  req.lang = "";
  return req;
}

// Returns the text for standard output and the remarks for standard error apart, so that a pipe
// receives entries only. It prints nothing itself.
std::pair<std::string, std::string> format_history_listing(const nlohmann::json& reply,
                                                           std::int32_t tz) {
  std::string out;
  std::string err;
  // Only an explicit false brings the notice; a reply without this member says nothing about it.
  // The notice does not stop the listing, as entries recorded earlier may still be there.
  if (const nlohmann::json* on = member(reply, "on"); on && on->is_boolean() && !on->get<bool>()) {
    err += "（本机的剪贴板历史关着：vqs clip history on 打开）\n";
  }
  const nlohmann::json* entries = member(reply, "entries");
  if (!entries || !entries->is_array() || entries->empty()) {
    err += "没有记录\n";
    return {out, err};
  }
  for (const nlohmann::json& e : *entries) {
    out += history_entry_line(e, tz) + "\n";
    out += history_preview_line(e);
  }
  return {out, err};
}

// Plans the command, sends one request and prints by action. Each action but peek is finished
// after the first reply; peek may need a second request for a picture.
Task<CmdResult> cmd_clip_history(fs::path dir, std::optional<std::string> peer,
                                 std::vector<std::string> words) {
  // The blank belongs to the prefix, so the sample commands in error texts read correctly with and
  // without a peer.
  const std::string prefix = peer ? *peer + " " : "";
  Result<HistoryPlan> plan = plan_clip_history(words, prefix);
  if (!plan) co_return plan.error();
  const std::int32_t tz = tolva::local_utc_offset_minutes();
  const std::string who = peer.value_or("");
  // The --json flag travels as the request's full member. The one offset taken above goes to the
  // daemon and also to the local listing, so both work with the same local time.
  Result<nlohmann::json> reply = co_await clip_history_call(
      dir, clip_history_req(who, plan->act, plan->ids, plan->limit, plan->json, tz));
  if (!reply) co_return reply.error();
  const std::string& act = plan->act;
  if (act == "list") {
    if (plan->json) {
      std::cout << pretty(*reply) << "\n";
      co_return 0;
    }
    auto [out, err] = format_history_listing(*reply, tz);
    std::cerr << err;
    std::cout << out;
    co_return 0;
  }
  if (act == "md") {
    const std::string md = json_str_or(*reply, "text", "");
    // Raw when redirected, so that a saved file gets the exact text; a terminal gets it with
    // controls written out.
    std::cout << (::isatty(STDOUT_FILENO) == 1 ? shown_lines(md) : md);
    co_return 0;
  }
  if (act == "del" || act == "clear") {
    std::cerr << "删了 " << json_compact(*reply, "n") << " 条\n";
    co_return 0;
  }
  if (act == "copy") std::cerr << "放回本机剪贴板了\n";
  if (act == "send") std::cerr << "放进 " << who << " 的剪贴板了\n";
  if (act == "take") std::cerr << "放进本机剪贴板了\n";
  if (act == "restore") std::cerr << "放回 " << who << " 自己的剪贴板了\n";
  if (act == "on") std::cerr << "本机的剪贴板历史打开了\n";
  if (act == "off") {
    std::cerr << "本机的剪贴板历史关了（已经记的还在，vqs clip history clear 删）\n";
  }
  // At most one of the notices above matched. From here on only peek is left, and its ids hold at
  // least one number because the table demands it.
  if (act != "peek") co_return 0;

  // The first reply tells what kind of entry it is. The picture's data is requested separately,
  // and only once a file to put it in is known.
  if (json_str(*reply, "kind") == "image") {
    if (!plan->out) {
      co_return Error::msg(fmt::format("第 {} 条是图片（{}×{}）：加 -o <文件.png> 存下来看",
                                       plan->ids.front(), json_compact(*reply, "w"),
                                       json_compact(*reply, "h")));
    }
    // Goes over a new connection, since clip_history_call opens one for each request.
    Result<nlohmann::json> png_reply = co_await clip_history_call(
        dir, clip_history_req(who, "png", plan->ids, plan->limit, plan->json, tz));
    if (!png_reply) co_return png_reply.error();
    std::optional<std::vector<std::uint8_t>> png =
        tolva::base64_decode(json_str_or(*png_reply, "png", ""));
    if (!png) co_return Error::msg("图片数据不对");
    Result<void> written = write_file_bytes(
        *plan->out, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    if (!written) co_return written.error();
    std::cerr << "存到了 " << *plan->out << "（" << json_compact(*png_reply, "w") << "×"
              << json_compact(*png_reply, "h") << "，" << png->size() / 1024 << " KB）\n";
    co_return 0;
  }
  const std::string text = json_str_or(*reply, "text", "");
  if (plan->out) {
    // The file gets the text as it came, with no escaping and no added line feed.
    Result<void> written = write_file_bytes(*plan->out, text);
    if (!written) co_return written.error();
    std::cerr << "存到了 " << *plan->out << "（" << text.size() << " 字节）\n";
  } else {
    std::cout << (::isatty(STDOUT_FILENO) == 1 ? shown_lines(text) : text);
    // Ends the output with a line feed, also when it is redirected. For a byte-for-byte copy of an
    // entry without one, -o is the way.
    if (text.empty() || !text.ends_with('\n')) std::cout << "\n";
  }
  // Told on standard error for both ways of output, so neither the file nor a pipe takes up the
  // remark.
  if (json_true(*reply, "truncated")) std::cerr << "（这条太长，记录里只存了开头）\n";
  co_return 0;
}

}  // namespace vqs
