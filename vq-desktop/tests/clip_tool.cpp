// Drives the X11 clipboard worker for the Xvfb clipboard test, and stands in for other programs'
// selection owners that xclip cannot imitate (several targets at once, a silent owner).
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vq-asio/tests/run_to_end.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-net/msg_clip.hpp"

using namespace vq::msg;
using vq::aio::testing::run_to_end;
using vq::desktop::Clipboard;

namespace {

std::string hex(const ClipDigest& d) {
  std::string out;
  char b[3];
  for (std::uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

std::string describe(const ClipContent& c) {
  if (const auto* t = std::get_if<ClipText>(&c)) {
    return std::string(t->secret ? "secret " : "") + "text:" + t->text + " " +
           hex(clip_content_hash(*t));
  }
  if (const auto* i = std::get_if<ClipImage>(&c)) {
    return "image:" + std::to_string(i->width) + "x" + std::to_string(i->height) + " " +
           hex(clip_content_hash(*i));
  }
  return "empty";
}

// A picture that reads back exactly and compresses well.
ClipImage gradient(std::uint64_t w, std::uint64_t h) {
  ClipImage image{w, h, std::vector<std::uint8_t>(w * h * 4)};
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.rgba[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;
    }
  }
  return image;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Owns CLIPBOARD and answers TARGETS and the given targets; "@silent" never answers at all.
int offer(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return fail("no display");
  auto atom = [c](const std::string& name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  };
  bool silent = false;
  std::map<xcb_atom_t, std::string> values;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "@silent") {
      silent = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    values[atom(arg.substr(0, eq))] = arg.substr(eq + 1);
  }
  const xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::printf("owning\n");
  std::fflush(stdout);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    if ((e->response_type & 0x7F) == XCB_SELECTION_CLEAR) {
      std::free(e);
      break;
    }
    if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST && !silent) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
      xcb_atom_t property = r->property;
      if (r->target == targets) {
        std::vector<xcb_atom_t> list{targets};
        for (auto& [a, v] : values) list.push_back(a);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
      } else if (values.count(r->target)) {
        const std::string& v = values[r->target];
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                            static_cast<std::uint32_t>(v.size()), v.data());
      } else {
        property = XCB_NONE;
      }
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = r->time;
      n.requestor = r->requestor;
      n.selection = r->selection;
      n.target = r->target;
      n.property = property;
      xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    }
    std::free(e);
  }
  xcb_disconnect(c);
  return 0;
}

// Serves what was set until another program takes the selection, or 30 s.
// Our own take moves the counter too, and its notice may come after the put has returned: wait
// for it first (briefly: without XFixes the counter never moves), then for another owner's.
void serve_until_taken(std::uint32_t before_put) {
  for (int i = 0; i < 40 && vq::desktop::x11_clip_changes() == before_put; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::uint32_t changes = vq::desktop::x11_clip_changes();
  for (int i = 0; i < 300 && vq::desktop::x11_clip_changes() == changes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: clip_tool get|files|paste|set-text T|set-image W H|...");
  const std::string cmd = argv[1];
  if (cmd == "offer") return offer(argc, argv);

  vq::Result<std::shared_ptr<Clipboard>> started = vq::desktop::start_clip_thread();
  if (!started) return fail(started.error().text());
  Clipboard& clip = **started;

  if (cmd == "get") {
    vq::Result<ClipContent> got = run_to_end(clip.clip_get());
    if (!got) return fail(got.error().text());
    std::printf("%s\n", describe(*got).c_str());
  } else if (cmd == "get-twice") {
    // A failing read leaves the worker serving the next request.
    for (int i = 0; i < 2; ++i) {
      vq::Result<ClipContent> got = run_to_end(clip.clip_get());
      std::printf("%s\n", got ? describe(*got).c_str() : got.error().text().c_str());
    }
  } else if (cmd == "files") {
    vq::Result<std::vector<std::string>> got = run_to_end(clip.clip_files());
    if (!got) return fail(got.error().text());
    std::printf("files:%s\n", vq::desktop::MemoryClipboard::joined(*got).c_str());
  } else if (cmd == "paste") {
    vq::desktop::ClipPaste got = run_to_end(vq::desktop::clip_files_with_paste(clip));
    if (auto* f = std::get_if<std::vector<std::string>>(&got)) {
      std::printf("files:%s\n", vq::desktop::MemoryClipboard::joined(*f).c_str());
    } else if (auto* c = std::get_if<ClipContent>(&got)) {
      std::printf("%s\n", describe(*c).c_str());
    } else {
      std::printf("nothing\n");
    }
  } else if (cmd == "set-text" || cmd == "set-secret" || cmd == "set-image" || cmd == "set-files") {
    ClipContent content;
    if (cmd == "set-image") {
      content = gradient(std::stoull(argv[2]), std::stoull(argv[3]));
    } else if (cmd != "set-files") {
      content = ClipText{argc > 2 ? argv[2] : "", cmd == "set-secret"};
    }
    const std::uint32_t before_put = vq::desktop::x11_clip_changes();
    vq::Result<void> put =
        cmd == "set-files"
            ? run_to_end(clip.clip_set_files(std::vector<std::string>(argv + 2, argv + argc)))
            : run_to_end(clip.clip_set(content));
    if (!put) return fail(put.error().text());
    std::printf("set %s\n", describe(content).c_str());
    std::fflush(stdout);
    serve_until_taken(before_put);
  } else if (cmd == "seq") {
    // Reads do not move the counter; our own put and another program's do.
    auto settle = [&] {
      (void)run_to_end(clip.clip_files());
      return vq::desktop::x11_clip_changes();
    };
    const std::uint32_t before = settle();
    (void)run_to_end(clip.clip_get());
    const std::uint32_t after_read = settle();
    (void)run_to_end(clip.clip_set(ClipText{"mine"}));
    // The worker counts a change when the server's notice of it arrives, which a loaded
    // machine can hold back past one round trip.
    std::uint32_t after_set = settle();
    for (int i = 0; i < 50 && after_set == after_read; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after_set = settle();
    }
    if (std::system("printf other | xclip -selection clipboard -i >/dev/null 2>&1") != 0)
      return fail("xclip");
    for (int i = 0; i < 50 && settle() == after_set; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("%u %u %u %u\n", before, after_read, after_set, settle());
  } else {
    return fail("unknown command " + cmd);
  }
  return 0;
}
