// The X11 clipboard: the thread `tolva-clip` serves every clipboard request over its own xcb
// connection, owns CLIPBOARD after a put and counts owner changes through XFixes.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vq-asio/channel.hpp"
#include "vq-desktop/clip_formats.hpp"
#include "vq-desktop/clipboard.hpp"

namespace vq::desktop {

namespace {

using msg::ClipContent;
using msg::ClipEmpty;
using msg::ClipImage;
using msg::ClipText;
using Clock = std::chrono::steady_clock;

// A silent owner would stall every clipboard user: no progress for this long fails the read.
constexpr auto kStall = std::chrono::seconds(3);
constexpr std::size_t kIncrPiece = 256 * 1024;

// Raised in handle() on the worker and read through x11_clip_changes(). It counts the owner
// changes XFixes reports, our own puts included, stands still where the extension is absent, and
// wraps at 2^32, so a difference between two readings tells more than the value.
std::atomic<std::uint32_t> g_changes{0};

// libxcb and its XFixes library, loaded when a worker first starts: a program that links the
// clipboard links no X library, and one that never opens it maps none.
#define VQ_XCB_FUNCTIONS(F)         \
  F(xcb_change_property)            \
  F(xcb_change_window_attributes)   \
  F(xcb_connect)                    \
  F(xcb_connection_has_error)       \
  F(xcb_convert_selection)          \
  F(xcb_create_window)              \
  F(xcb_delete_property)            \
  F(xcb_disconnect)                 \
  F(xcb_flush)                      \
  F(xcb_generate_id)                \
  F(xcb_get_extension_data)         \
  F(xcb_get_file_descriptor)        \
  F(xcb_get_maximum_request_length) \
  F(xcb_get_property)               \
  F(xcb_get_property_reply)         \
  F(xcb_get_property_value)         \
  F(xcb_get_property_value_length)  \
  F(xcb_get_selection_owner)        \
  F(xcb_get_selection_owner_reply)  \
  F(xcb_get_setup)                  \
  F(xcb_intern_atom)                \
  F(xcb_intern_atom_reply)          \
  F(xcb_poll_for_event)             \
  F(xcb_screen_next)                \
  F(xcb_send_event)                 \
  F(xcb_set_selection_owner)        \
  F(xcb_setup_roots_iterator)
#define VQ_XFIXES_FUNCTIONS(F)      \
  F(xcb_xfixes_query_version)       \
  F(xcb_xfixes_query_version_reply) \
  F(xcb_xfixes_select_selection_input)

// decltype takes the function's type from the header without referring to the symbol, so the
// linker has nothing to resolve. A function added to a list above gets its pointer and its lookup
// from the same entry.
#define VQ_XCB_POINTER(name) decltype(&::name) name = nullptr;
struct XcbApi {
  VQ_XCB_FUNCTIONS(VQ_XCB_POINTER)
  VQ_XFIXES_FUNCTIONS(VQ_XCB_POINTER)
  xcb_extension_t* xcb_xfixes_id = nullptr;
};
#undef VQ_XCB_POINTER

// api is complete only when failure is empty; after a failure some pointers are still null, so
// open() checks failure before it calls through any of them.
struct XcbLoad {
  XcbApi api;
  std::string failure;  // empty: every symbol was found
};

const XcbLoad& xcb_load() {
  // A function-local static is initialised once, even with several threads arriving together. The
  // outcome is final for the process: a library missing at the first call is reported the same way
  // by each later open().
  static const XcbLoad loaded = [] {
    XcbLoad out;
    const auto fail = [&out](const char* what) {
      const char* why = dlerror();
      out.failure =
          std::string(clip_not_supported_text) + "（" + what + "：" + (why ? why : "") + "）";
      return out;
    };
    // RTLD_NOW surfaces unresolved references here rather than at a later call, and RTLD_NODELETE
    // keeps the code mapped, so the stored pointers stay valid for the life of the process.
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (xcb == nullptr) return fail("libxcb.so.1");
    void* xfixes = dlopen("libxcb-xfixes.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (xfixes == nullptr) return fail("libxcb-xfixes.so.0");
#define VQ_XCB_LOAD(handle, name)                                                \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(dlsym(handle, #name)); \
  if (out.api.name == nullptr) return fail(#name);
#define VQ_XCB_LOAD_CORE(name) VQ_XCB_LOAD(xcb, name)
#define VQ_XCB_LOAD_XFIXES(name) VQ_XCB_LOAD(xfixes, name)
    VQ_XCB_FUNCTIONS(VQ_XCB_LOAD_CORE)
    VQ_XFIXES_FUNCTIONS(VQ_XCB_LOAD_XFIXES)
#undef VQ_XCB_LOAD_XFIXES
#undef VQ_XCB_LOAD_CORE
#undef VQ_XCB_LOAD
    out.api.xcb_xfixes_id = static_cast<xcb_extension_t*>(dlsym(xfixes, "xcb_xfixes_id"));
    // xcb_xfixes_id is a data object, not a function, hence its own lookup outside the lists;
    // xcb_get_extension_data() takes its address as the key of the extension.
    if (out.api.xcb_xfixes_id == nullptr) return fail("xcb_xfixes_id");
    return out;
  }();
  return loaded;
}

// Only after open() found the libraries.
const XcbApi& lib() { return xcb_load().api; }

// The way back to a waiting caller: each request carries the sender, ask() keeps the receiver. A
// request destroyed unanswered closes its channel, and the caller gets an error instead of waiting
// on.
template <class T>
using Answer = aio::Sender<Result<T>>;

struct GetReq {
  Answer<ClipContent> answer;
};
struct SetReq {
  ClipContent content;
  Answer<void> answer;
};
struct FilesReq {
  Answer<std::vector<std::string>> answer;
};
struct SetFilesReq {
  std::vector<std::string> paths;
  Answer<void> answer;
};
using ClipReq = std::variant<GetReq, SetReq, FilesReq, SetFilesReq>;

// The eventfd that wakes the worker; closed when the last of its users lets go.
struct WakeFd {
  int fd = -1;
  WakeFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
  void poke() const {
    const std::uint64_t one = 1;
    // The descriptor is non-blocking, so this cannot stall. If the counter is full the write
    // fails, but the descriptor is readable already and the wake-up is not lost.
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t n = 0;
    // One read takes the whole counter back to 0, so several pokes cost one wake-up; that is
    // enough because run() then empties the request queue. With no poke pending the read fails at
    // once and is ignored.
    [[maybe_unused]] ssize_t r = read(fd, &n, sizeof n);
  }
};

// The request channel's sending end: any thread.
class ClipHandle final : public Clipboard {
 public:
  ClipHandle(aio::Sender<ClipReq> requests, std::shared_ptr<WakeFd> wake)
      : requests_(std::move(requests)), wake_(std::move(wake)) {}
  ~ClipHandle() override {
    // The order matters: the channel must be closed before the wake-up, or the worker could find
    // it still open and go back to an endless poll(). The shared WakeFd keeps the descriptor open
    // for this last write even if the worker has already ended.
    requests_.reset();
    wake_->poke();
  }

  boost::asio::awaitable<Result<ClipContent>> clip_get() override {
    co_return co_await ask<ClipContent>([](Answer<ClipContent> a) { return GetReq{std::move(a)}; });
  }
  boost::asio::awaitable<Result<void>> clip_set(ClipContent content) override {
    // Another machine's image path would name nothing here.
    if (msg::clip_refuse_foreign_path(content)) co_return Result<void>{};
    co_return co_await ask<void>([&content](Answer<void> a) {
      return SetReq{std::move(content), std::move(a)};
    });
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> clip_files() override {
    co_return co_await ask<std::vector<std::string>>(
        [](Answer<std::vector<std::string>> a) { return FilesReq{std::move(a)}; });
  }
  boost::asio::awaitable<Result<void>> clip_set_files(std::vector<std::string> paths) override {
    co_return co_await ask<void>([&paths](Answer<void> a) {
      return SetFilesReq{std::move(paths), std::move(a)};
    });
  }

 private:
  // Sends one request and suspends until the worker answers. make receives the answering sender
  // and wraps it in the request type, so the four public calls share this path.
  template <class T, class Make>
  boost::asio::awaitable<Result<T>> ask(Make make) {
    auto [answer, result] = aio::make_channel<Result<T>>(1);
    if (requests_.try_send(ClipReq(make(std::move(answer)))) != aio::Sent::placed) {
      co_return Error::msg("剪贴板线程没了");
    }
    // Poked only after the request is in the queue: run() drains the eventfd before it looks
    // there, so either it sees the request now or its next poll() returns at once.
    wake_->poke();
    std::optional<Result<T>> got = co_await result.receive();
    if (!got) co_return Error::msg("channel closed");
    co_return std::move(*got);
  }

  aio::Sender<ClipReq> requests_;
  std::shared_ptr<WakeFd> wake_;
};

struct XcbDeleter {
  void operator()(xcb_connection_t* c) const { lib().xcb_disconnect(c); }
};
using XcbConn = std::unique_ptr<xcb_connection_t, XcbDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// What we serve while we own CLIPBOARD.
struct Owned {
  ClipContent content = ClipEmpty{};
  std::vector<std::string> files;  // set_files: the content is empty
  std::vector<std::uint8_t> png;   // an image, encoded once
  // The server time at which we became owner, served as the TIMESTAMP target. take_selection()
  // sets it before the object becomes owned_, so the initial value is never served.
  xcb_timestamp_t since = XCB_CURRENT_TIME;
};

// An INCR transfer to one requestor, sent piece by piece as it deletes the property.
struct Outgoing {
  // Also the plain carrier of one converted target: owned_data() fills type, format and data, and
  // answer_request() either writes them in one go or stores the object for INCR. at is the byte
  // offset of the next piece; finished means that the empty end piece has been written.
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 8;
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
  bool finished = false;
};

// Everything here runs on the one clipboard thread, so no member needs a lock. Requests, replies
// and events share one connection, and while a request waits for an event, wait_event() keeps
// handling the others, so other programs are still served.
class XcbClipboard {
 public:
  explicit XcbClipboard(std::shared_ptr<WakeFd> wake) : wake_(std::move(wake)) {}

  // Opens the connection when there is none (or it broke).
  Result<void> open() {
    if (conn_ && !lib().xcb_connection_has_error(conn_.get())) return {};
    conn_.reset();
    owned_.reset();
    outgoing_.clear();
    int screen_no = 0;
    const char* display = std::getenv("DISPLAY");
    // Checked before the libraries are loaded, so a process without a display maps neither of
    // them.
    if (!display || !*display) return Error::msg(clip_no_display_text);
    if (!xcb_load().failure.empty()) return Error::msg(xcb_load().failure);
    // xcb_connect() returns an object even on failure, never null, and that object must be
    // disconnected too; the local owner does so on each early return below.
    XcbConn conn(lib().xcb_connect(display, &screen_no));
    if (lib().xcb_connection_has_error(conn.get())) {
      return Error::msg(clip_display_unreachable_text(display));
    }
    const xcb_setup_t* setup = lib().xcb_get_setup(conn.get());
    xcb_screen_iterator_t it = lib().xcb_setup_roots_iterator(setup);
    // screen_no comes from the display name: for ":0.1" it is 1 and the iterator steps once. rem
    // counts the screens left, so 0 means that the number lies past the last screen.
    for (int i = 0; i < screen_no && it.rem; ++i) lib().xcb_screen_next(&it);
    if (!it.rem) return Error::msg(clip_not_supported_text);
    // A 1×1 input-only window, never mapped: it is there to own the selection and to receive
    // properties. The property-change mask is needed by server_time() and by the INCR loop in
    // convert(), which both wait for PropertyNotify on it.
    window_ = lib().xcb_generate_id(conn.get());
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    lib().xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0,
                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                            &events);
    conn_ = std::move(conn);
    for (auto& [name, atom] : atom_names()) *atom = intern(name);
    const xcb_query_extension_reply_t* fixes =
        lib().xcb_get_extension_data(conn_.get(), lib().xcb_xfixes_id);
    if (fixes && fixes->present) {
      // XFixes expects a client to state its version before any other request, so this comes
      // before the selection subscription; the content of the reply is not used.
      XcbReply<xcb_xfixes_query_version_reply_t> v(lib().xcb_xfixes_query_version_reply(
          conn_.get(), lib().xcb_xfixes_query_version(conn_.get(), 1, 0), nullptr));
      xfixes_event_ = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      lib().xcb_xfixes_select_selection_input(conn_.get(), window_, clipboard_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    }
    lib().xcb_flush(conn_.get());
    // The server states its limit in 4-byte units, hence the factor 4; the 64 bytes leave room for
    // the request's own header. A limit of 65535 units gives 262140 - 64 = 262076 bytes, just
    // below kIncrPiece.
    max_piece_ = std::min<std::size_t>(
        kIncrPiece, lib().xcb_get_maximum_request_length(conn_.get()) * std::size_t{4} - 64);
    if (lib().xcb_connection_has_error(conn_.get())) {
      conn_.reset();
      return Error::msg(clip_not_supported_text);
    }
    return {};
  }

  // The thread's loop; ends when every handle is gone.
  void run(aio::Receiver<ClipReq>& requests) {
    for (;;) {
      // Events that xcb queued while a request waited for its replies leave the socket quiet.
      pump_events();
      // The second entry is counted only while a connection exists; without one the thread sleeps
      // on the eventfd alone until a request makes open() try again.
      pollfd fds[2] = {{wake_->fd, POLLIN, 0},
                       {conn_ ? lib().xcb_get_file_descriptor(conn_.get()) : -1, POLLIN, 0}};
      poll(fds, conn_ ? 2 : 1, -1);
      // Drained before the queue is read. The other way round, a poke arriving between the last
      // try_receive() and the drain would be swallowed and its request left waiting.
      wake_->drain();
      // Events go before requests, so a SelectionClear that has already arrived empties owned_
      // before get() or files() looks at it.
      pump_events();
      for (;;) {
        auto taken = requests.try_receive();
        if (taken.item) {
          serve(std::move(*taken.item));
          continue;
        }
        if (taken.closed) return;
        break;
      }
    }
  }

 private:
  // Pairs each name with the member that receives its atom. Atoms hold for one server, so open()
  // fills them again for each new connection; a new target needs a member and a row here.
  std::vector<std::pair<const char*, xcb_atom_t*>> atom_names() {
    return {{"CLIPBOARD", &clipboard_},
            {"TARGETS", &targets_},
            {"TIMESTAMP", &timestamp_},
            {"INCR", &incr_},
            {"ATOM", &atom_},
            {"INTEGER", &integer_},
            {"UTF8_STRING", &utf8_},
            {"text/plain;charset=utf-8", &text_plain_},
            {"STRING", &string_},
            {"TEXT", &text_},
            {"image/png", &png_},
            {"text/uri-list", &uri_list_},
            {"x-special/gnome-copied-files", &gnome_files_},
            {"x-kde-passwordManagerHint", &secret_hint_},
            {"TOLVA_CLIP", &property_},
            {"TOLVA_TIME", &time_property_}};
  }

  xcb_atom_t intern(const char* name) {
    // The 0 asks the server to create an atom that does not exist yet. A lost reply gives
    // XCB_NONE, which has() never matches.
    XcbReply<xcb_intern_atom_reply_t> r(lib().xcb_intern_atom_reply(
        conn_.get(),
        lib().xcb_intern_atom(conn_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return r ? r->atom : XCB_NONE;
  }

  // ---- events -------------------------------------------------------------------------------

  void pump_events() {
    if (!conn_) return;
    while (XcbReply<xcb_generic_event_t> e{lib().xcb_poll_for_event(conn_.get())}) handle(*e);
    lib().xcb_flush(conn_.get());
    // A broken connection would keep its descriptor readable: drop it, the next request reopens.
    if (lib().xcb_connection_has_error(conn_.get())) {
      conn_.reset();
      owned_.reset();
      outgoing_.clear();
    }
  }

  // Everything that is not an answer the worker is waiting for.
  void handle(const xcb_generic_event_t& e) {
    const std::uint8_t type = e.response_type & 0x7F;
    if (xfixes_event_ && type == xfixes_event_) {
      const auto& n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(e);
      if (n.selection == clipboard_) g_changes.fetch_add(1);
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        answer_request(reinterpret_cast<const xcb_selection_request_event_t&>(e));
        break;
      case XCB_SELECTION_CLEAR:
        // Another client took the selection. Transfers in outgoing_ go on, as each holds its own
        // copy of the data.
        owned_.reset();
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        // A deletion is the requestor's sign that it has read the last piece. Deletions on our own
        // window come here as well and match nothing in outgoing_.
        if (p.state == XCB_PROPERTY_DELETE) send_next_piece(p.window, p.atom);
        break;
      }
      default:
        break;
    }
  }

  // Waits for an event that `want` accepts, handling the others meanwhile; none after kStall
  // without one, or when the connection breaks.
  template <class Want>
  XcbReply<xcb_generic_event_t> wait_event(Want want) {
    // Fixed once per call: unrelated events do not extend it. convert() calls this anew for each
    // INCR piece, so a long transfer may take more than kStall in total as long as pieces keep
    // coming.
    Clock::time_point deadline = Clock::now() + kStall;
    for (;;) {
      lib().xcb_flush(conn_.get());
      while (XcbReply<xcb_generic_event_t> e{lib().xcb_poll_for_event(conn_.get())}) {
        if (want(*e)) return e;
        handle(*e);
      }
      if (lib().xcb_connection_has_error(conn_.get())) return nullptr;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd fd{lib().xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // ---- reading another owner's selection -------------------------------------------------

  struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> data;
  };

  // The 1 deletes the property once it is read in full, which in an INCR transfer asks the owner
  // for the next piece. The length is in 4-byte units: 0x1FFFFFFF of them are just under 2 GiB, so
  // a property up to that size comes in one call.
  std::optional<Property> take_property() {
    Property out;
    XcbReply<xcb_get_property_reply_t> r(lib().xcb_get_property_reply(
        conn_.get(),
        lib().xcb_get_property(conn_.get(), 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                               0x1FFFFFFF),
        nullptr));
    if (!r) return std::nullopt;
    out.type = r->type;
    out.format = r->format;
    const auto* bytes = static_cast<const std::uint8_t*>(lib().xcb_get_property_value(r.get()));
    out.data.assign(bytes, bytes + lib().xcb_get_property_value_length(r.get()));
    return out;
  }

  // The selection converted to `target`: none when the owner refused it. Fails when the owner
  // stays silent.
  Result<std::optional<Property>> convert(xcb_atom_t target) {
    // Clears what an abandoned earlier conversion may have left, so that take_property() does not
    // return old data.
    lib().xcb_delete_property(conn_.get(), window_, property_);
    lib().xcb_convert_selection(conn_.get(), window_, clipboard_, target, property_,
                                XCB_CURRENT_TIME);
    XcbReply<xcb_generic_event_t> e = wait_event([&](const xcb_generic_event_t& ev) {
      if ((ev.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(ev);
      // Matching the target as well keeps a late answer to an earlier, timed-out request for
      // another target from being taken for this one.
      return n.requestor == window_ && n.selection == clipboard_ && n.target == target;
    });
    if (!e) return Error::msg(clip_held_text);
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(*e);
    if (n.property == XCB_NONE) return std::optional<Property>();
    std::optional<Property> first = take_property();
    if (!first) return Error::msg(clip_held_text);
    // The property notice for the INCR announcement itself comes before SelectionNotify and went
    // to handle(), so it is not mistaken for the first piece. take_property() has just deleted the
    // announcement, and that starts the owner sending.
    if (first->type != incr_) return first;

    // INCR: each deletion of ours brings the next piece; an empty piece ends it.
    Property whole;
    for (;;) {
      XcbReply<xcb_generic_event_t> next = wait_event([&](const xcb_generic_event_t& ev) {
        if ((ev.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
        return p.window == window_ && p.atom == property_ && p.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!next) return Error::msg(clip_held_text);
      std::optional<Property> piece = take_property();
      if (!piece) return Error::msg(clip_held_text);
      if (piece->data.empty()) return std::optional<Property>(std::move(whole));
      whole.type = piece->type;
      whole.format = piece->format;
      whole.data.insert(whole.data.end(), piece->data.begin(), piece->data.end());
    }
  }

  Result<std::vector<xcb_atom_t>> offered_targets() {
    Result<std::optional<Property>> p = convert(targets_);
    if (!p) return p.error();
    std::vector<xcb_atom_t> out;
    if (!*p || (*p)->format != 32) return out;
    const std::vector<std::uint8_t>& d = (*p)->data;
    // xcb passes 32-bit items as 4 bytes each, unlike Xlib's longs, so 24 bytes are 6 atoms; a
    // trailing remainder is dropped before the copy.
    out.resize(d.size() / 4);
    std::memcpy(out.data(), d.data(), out.size() * 4);
    return out;
  }

  static bool has(const std::vector<xcb_atom_t>& targets, xcb_atom_t a) {
    return a != XCB_NONE && std::find(targets.begin(), targets.end(), a) != targets.end();
  }

  // Unlike convert(), this treats a refusal as an error: its callers ask only for targets that the
  // owner has listed.
  Result<std::string> text_of(xcb_atom_t target) {
    Result<std::optional<Property>> p = convert(target);
    if (!p) return p.error();
    if (!*p) return Error::msg(clip_conversion_text);
    return std::string((*p)->data.begin(), (*p)->data.end());
  }

  // The files on the selection: a gnome-copied-files list, or a uri-list of file: URIs only.
  Result<std::optional<std::vector<std::string>>> foreign_files(
      const std::vector<xcb_atom_t>& targets) {
    using Out = std::optional<std::vector<std::string>>;
    // The gnome list wins when both are offered, and its verdict is final: the uri-list is then
    // not consulted.
    if (has(targets, gnome_files_)) {
      Result<std::string> text = text_of(gnome_files_);
      if (!text) return text.error();
      return paths_of_gnome_files(*text);
    }
    if (has(targets, uri_list_)) {
      Result<std::string> text = text_of(uri_list_);
      if (!text) return text.error();
      return paths_of_uri_list(*text);
    }
    return Out();
  }

  Result<ClipContent> foreign_content() {
    xcb_window_t owner = selection_owner();
    if (owner == XCB_NONE) return ClipContent(ClipEmpty{});
    Result<std::vector<xcb_atom_t>> targets = offered_targets();
    if (!targets) return targets.error();
    Result<std::optional<std::vector<std::string>>> files = foreign_files(*targets);
    if (!files) return files.error();
    if (*files) return ClipContent(ClipEmpty{});  // files only

    bool secret = false;
    if (has(*targets, secret_hint_)) {
      Result<std::string> hint = text_of(secret_hint_);
      secret = hint && *hint == "secret";
    }
    std::optional<std::string> text;
    // Preferred encoding first: STRING is Latin-1 and needs converting, the bytes of the other two
    // are taken as they are. A target listed but then refused falls through to the next; a silent
    // owner ends the read.
    for (xcb_atom_t t : {utf8_, text_plain_, string_}) {
      if (!has(*targets, t)) continue;
      Result<std::optional<Property>> p = convert(t);
      if (!p) return p.error();
      if (!*p) continue;
      text = t == string_ ? latin1_to_utf8((*p)->data)
                          : std::string((*p)->data.begin(), (*p)->data.end());
      break;
    }
    // Text that names a temporary clipboard PNG is held back: image data, if offered, goes first,
    // and the path is tried only after that.
    if (text && !msg::is_clip_temp_png(*text)) {
      return ClipContent(ClipText{msg::text_to_lf(*text), secret});
    }
    if (has(*targets, png_)) {
      Result<std::optional<Property>> p = convert(png_);
      if (!p) return p.error();
      if (*p) {
        Result<ClipImage> image = msg::decode_png_rgba((*p)->data);
        if (!image) return Error::msg(clip_conversion_text);
        image->secret = secret;
        return ClipContent(std::move(*image));
      }
    }
    if (text) {
      // One of our own image files named by its path.
      std::optional<ClipImage> loaded = msg::load_clip_png(*text);
      if (loaded) return ClipContent(std::move(*loaded));
    }
    return ClipContent(ClipEmpty{});
  }

  xcb_window_t selection_owner() {
    XcbReply<xcb_get_selection_owner_reply_t> r(lib().xcb_get_selection_owner_reply(
        conn_.get(), lib().xcb_get_selection_owner(conn_.get(), clipboard_), nullptr));
    return r ? r->owner : XCB_NONE;
  }

  bool own_selection() const { return owned_.has_value(); }

  // ---- owning the selection -----------------------------------------------------------------

  // The server's time now, from a property change of our own.
  std::optional<xcb_timestamp_t> server_time() {
    // Appending zero bytes leaves the property as it is but still raises PropertyNotify, whose
    // time field is the server's clock.
    lib().xcb_change_property(conn_.get(), XCB_PROP_MODE_APPEND, window_, time_property_,
                              XCB_ATOM_STRING, 8, 0, nullptr);
    XcbReply<xcb_generic_event_t> e = wait_event([&](const xcb_generic_event_t& ev) {
      if ((ev.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(ev);
      return p.window == window_ && p.atom == time_property_;
    });
    if (!e) return std::nullopt;
    return reinterpret_cast<const xcb_property_notify_event_t&>(*e).time;
  }

  Result<void> take_selection(Owned next) {
    std::optional<xcb_timestamp_t> now = server_time();
    if (!now) return Error::msg(clip_held_text);
    next.since = *now;
    // The server ignores a claim whose time is older than the last change and reports no error, so
    // the owner is asked for afterwards to learn the outcome.
    lib().xcb_set_selection_owner(conn_.get(), window_, clipboard_, *now);
    if (selection_owner() != window_) return Error::msg(clip_held_text);
    // Set only once ownership is confirmed; a failed claim leaves the former owned_ alone. Events
    // arriving during the owner query stay queued, so no request is answered with the former
    // content between the claim and this line.
    owned_ = std::move(next);
    return {};
  }

  std::vector<xcb_atom_t> owned_targets() const {
    std::vector<xcb_atom_t> out{targets_, timestamp_};
    if (!owned_->files.empty()) {
      out.insert(out.end(), {uri_list_, gnome_files_});
    } else if (const auto* t = std::get_if<ClipText>(&owned_->content)) {
      // TEXT as well: programs that ask for it rather than for one encoding get nothing else.
      out.insert(out.end(), {utf8_, text_plain_, string_, text_});
      if (t->secret) out.push_back(secret_hint_);
    } else if (const auto* i = std::get_if<ClipImage>(&owned_->content)) {
      out.push_back(png_);
      if (i->secret) out.push_back(secret_hint_);
    }
    return out;
  }

  // The data of one target of what we own, or none when we do not offer it.
  std::optional<Outgoing> owned_data(xcb_atom_t target) const {
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const std::vector<xcb_atom_t> offered = owned_targets();
    // This guard is what makes the branches below valid: a text target passes only when content
    // holds ClipText, so std::get cannot throw.
    if (!has(offered, target)) return std::nullopt;
    Outgoing out;
    out.type = target;
    if (target == targets_) {
      out.type = atom_;
      out.format = 32;
      out.data.resize(offered.size() * 4);
      std::memcpy(out.data.data(), offered.data(), out.data.size());
    } else if (target == timestamp_) {
      out.type = integer_;
      out.format = 32;
      out.data.resize(4);
      std::memcpy(out.data.data(), &owned_->since, 4);
    } else if (target == secret_hint_) {
      out.data = bytes("secret");
    } else if (target == uri_list_ || target == gnome_files_) {
      // The two lists differ in shape: for URIs u1 and u2 the uri-list is u1 CRLF u2, the gnome
      // list is copy LF u1 LF u2, its first line naming the operation.
      std::string text = target == gnome_files_ ? "copy" : "";
      for (const std::string& p : owned_->files) {
        if (!text.empty()) text += target == gnome_files_ ? "\n" : "\r\n";
        text += uri_of_path(p);
      }
      out.data = bytes(text);
    } else if (target == png_) {
      out.data = owned_->png;
    } else {
      const std::string& text = std::get<ClipText>(owned_->content).text;
      out.data = bytes(target == string_ ? utf8_to_latin1(text) : text);
      // The owner names the encoding it chose for TEXT.
      if (target == text_) out.type = utf8_;
    }
    return out;
  }

  void answer_request(const xcb_selection_request_event_t& r) {
    // Old requestors leave the property unset, and the convention is to use the target's atom in
    // its place.
    xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
    std::optional<Outgoing> data;
    if (owned_ && r.selection == clipboard_ && r.owner == window_) data = owned_data(r.target);
    // A refused request is still answered, with property XCB_NONE: a requestor left without an
    // answer would wait for its own timeout.
    if (!data) {
      property = XCB_NONE;
    } else if (data->data.size() > max_piece_) {
      // INCR: announce the size, then a piece after each deletion by the requestor.
      const std::uint32_t size = static_cast<std::uint32_t>(data->data.size());
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      // Selected before the announcement is written; otherwise the requestor could delete it
      // before we listen, and the transfer would never start.
      lib().xcb_change_window_attributes(conn_.get(), r.requestor, XCB_CW_EVENT_MASK, &mask);
      lib().xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, r.requestor, property, incr_,
                                32, 1, &size);
      outgoing_[{r.requestor, property}] = std::move(*data);
    } else {
      // The protocol counts in units of the format: 24 bytes at format 32 are 24 / 4 = 6 units, at
      // format 8 they are 24.
      const std::uint32_t units =
          static_cast<std::uint32_t>(data->data.size() / (data->format / 8));
      lib().xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, r.requestor, property,
                                data->type, data->format, units, data->data.data());
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    // Sent after the property is written, since the requestor may read it as soon as this arrives.
    lib().xcb_send_event(conn_.get(), 0, r.requestor, XCB_EVENT_MASK_NO_EVENT,
                         reinterpret_cast<const char*>(&n));
    lib().xcb_flush(conn_.get());
  }

  void send_next_piece(xcb_window_t window, xcb_atom_t property) {
    auto it = outgoing_.find({window, property});
    if (it == outgoing_.end()) return;
    Outgoing& o = it->second;
    if (o.finished) {
      const std::uint32_t none = 0;
      lib().xcb_change_window_attributes(conn_.get(), window, XCB_CW_EVENT_MASK, &none);
      outgoing_.erase(it);
      return;
    }
    // With max_piece_ at 262144, 614400 bytes go out as 262144, 262144 and 90112, then as a piece
    // of 0 bytes; the deletion after that one finds finished set.
    const std::size_t n = std::min(max_piece_, o.data.size() - o.at);
    lib().xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window, property, o.type,
                              o.format, static_cast<std::uint32_t>(n / (o.format / 8)),
                              o.data.data() + o.at);
    o.at += n;
    if (n == 0) o.finished = true;  // the empty piece went out; the next deletion ends it
    lib().xcb_flush(conn_.get());
  }

  // ---- requests -----------------------------------------------------------------------------

  Result<ClipContent> get() {
    if (!owned_) return foreign_content();
    // Read back as any other owner's text would be: LF line ends.
    if (const auto* t = std::get_if<ClipText>(&owned_->content)) {
      return ClipContent(ClipText{msg::text_to_lf(t->text), t->secret});
    }
    if (const auto* i = std::get_if<ClipImage>(&owned_->content)) {
      // set() dropped the pixels and kept the PNG, so they are decoded anew; the secret mark is
      // not taken from the PNG but copied from content.
      Result<ClipImage> image = msg::decode_png_rgba(owned_->png);
      if (!image) return Error::msg(clip_conversion_text);
      image->secret = i->secret;
      return ClipContent(std::move(*image));
    }
    // Reached for owned files and for an empty put; content is ClipEmpty in both cases.
    return owned_->content;
  }

  Result<std::vector<std::string>> files() {
    if (owned_) return owned_->files;
    if (selection_owner() == XCB_NONE) return std::vector<std::string>{};
    Result<std::vector<xcb_atom_t>> targets = offered_targets();
    if (!targets) return targets.error();
    Result<std::optional<std::vector<std::string>>> found = foreign_files(*targets);
    if (!found) return found.error();
    return found->value_or(std::vector<std::string>{});
  }

  Result<void> set(ClipContent content) {
    Owned next;
    if (const auto* image = std::get_if<ClipImage>(&content)) {
      // Encoded before the selection is claimed, so a failure leaves the current owner and owned_
      // as they were.
      Result<std::vector<std::uint8_t>> png =
          msg::encode_png_rgba(image->width, image->height, image->rgba);
      if (!png) return Error::msg(clip_conversion_text);
      next.png = std::move(*png);
      // The pixels are kept as the PNG only: a large picture's RGBA would sit here for as long as
      // the selection is ours.
      next.content = ClipImage{image->width, image->height, {}, image->secret};
    } else {
      next.content = std::move(content);
    }
    return take_selection(std::move(next));
  }

  Result<void> set_files(std::vector<std::string> paths) {
    Owned next;
    next.files = std::move(paths);
    return take_selection(std::move(next));
  }

  // Opens the connection if needed, runs op and sends one result back; what names the operation
  // and is added as context to either failure. open() comes first for each request, which is how
  // the thread recovers after the connection broke.
  template <class T, class Op>
  void answer(const Answer<T>& to, const char* what, Op op) {
    Result<T> result = [&]() -> Result<T> {
      if (Result<void> opened = open(); !opened) return opened.error().context(what);
      Result<T> r = op();
      if (!r) return r.error().context(what);
      return r;
    }();
    to.try_send(std::move(result));
  }

  void serve(ClipReq req) {
    if (auto* g = std::get_if<GetReq>(&req)) {
      answer(g->answer, "读剪贴板", [&] { return get(); });
    } else if (auto* s = std::get_if<SetReq>(&req)) {
      answer(s->answer, "写剪贴板", [&] { return set(std::move(s->content)); });
    } else if (auto* f = std::get_if<FilesReq>(&req)) {
      answer(f->answer, "读剪贴板里的文件", [&] { return files(); });
    } else if (auto* sf = std::get_if<SetFilesReq>(&req)) {
      answer(sf->answer, "把文件放进剪贴板", [&] { return set_files(std::move(sf->paths)); });
    }
  }

  std::shared_ptr<WakeFd> wake_;
  XcbConn conn_;
  xcb_window_t window_ = XCB_NONE;
  std::uint8_t xfixes_event_ = 0;
  std::size_t max_piece_ = kIncrPiece;
  // Empty means that another client, or nobody, owns the selection as far as the events read so
  // far tell.
  std::optional<Owned> owned_;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing_;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, timestamp_ = XCB_NONE, incr_ = XCB_NONE,
             atom_ = XCB_NONE, integer_ = XCB_NONE, utf8_ = XCB_NONE, text_plain_ = XCB_NONE,
             string_ = XCB_NONE, text_ = XCB_NONE, png_ = XCB_NONE, uri_list_ = XCB_NONE,
             gnome_files_ = XCB_NONE, secret_hint_ = XCB_NONE, property_ = XCB_NONE,
             time_property_ = XCB_NONE;
};

}  // namespace

std::string clip_display_unreachable_text(std::string_view display) {
  return "连不上 X 显示 " + std::string(display) + "，剪贴板用不了";
}

// Returns only after the thread has tried its first open(), so the caller blocks for that long and
// gets the reason of a failure directly.
Result<std::shared_ptr<Clipboard>> start_clip_thread() {
  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return Error::os(errno, "eventfd");
  // SIZE_MAX leaves the queue without a practical limit, so callers are not turned away while a
  // slow owner holds the worker up.
  auto [requests, incoming] = aio::make_channel<ClipReq>(SIZE_MAX);
  auto [report, reported] = aio::make_channel<Result<void>>(1);
  try {
    std::thread([wake, incoming = std::move(incoming), report = std::move(report)]() mutable {
      pthread_setname_np(pthread_self(), "tolva-clip");
      XcbClipboard clip(wake);
      Result<void> opened = clip.open();
      const bool ok = static_cast<bool>(opened);
      report.try_send(std::move(opened));
      report.reset();
      // A failed first open() ends the thread: clip and the receiver go away with it, and no
      // handle is made.
      if (ok) clip.run(incoming);
    }).detach();
  } catch (const std::system_error& e) {
    return Error::os(e.code(), "剪贴板线程起不来");
  }
  std::optional<Result<void>> started = reported.blocking_receive();
  if (!started) return Error::msg("剪贴板线程没起来");
  if (!*started) return started->error();
  return std::shared_ptr<Clipboard>(std::make_shared<ClipHandle>(std::move(requests), wake));
}

std::uint32_t x11_clip_changes() { return g_changes.load(); }

}  // namespace vq::desktop
