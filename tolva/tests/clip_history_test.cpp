// The clipboard history: the store on disk, the listing, the peer request reader, the temporary
// image paths and the Markdown export.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/history_client.hpp"
#include "tolva/clip/history_md.hpp"
#include "tolva/clip/history_recorder.hpp"
#include "tolva/clip/history_serve.hpp"
#include "tolva/clip/history_store.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tolva::ClipHistory;
using tolva::HistoryEntry;
using vq::msg::ClipContent;
using vq::msg::ClipImage;
using vq::msg::ClipText;

std::string history_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ClipContent text(std::string s) { return ClipText{std::move(s), false}; }

ClipImage image(std::uint64_t w, std::uint64_t h, std::uint8_t fill = 0x40) {
  return ClipImage{w, h, std::vector<std::uint8_t>(w * h * 4, fill)};
}

HistoryEntry seeded(std::uint64_t id, std::string kind, std::uint64_t bytes, std::int64_t t = 1) {
  HistoryEntry e;
  e.id = id;
  e.t = t;
  e.kind = std::move(kind);
  e.bytes = bytes;
  e.sha = "seed" + std::to_string(id);
  if (e.kind == "text") e.text = "seeded " + std::to_string(id);
  if (e.kind == "image") e.w = e.h = 1;
  return e;
}

// A data directory whose index holds these entries (newest first).
class HistoryTest : public ::testing::Test {
 protected:
  vq::test::TempDir data;
  fs::path dir() const { return data.path() / "clip_history"; }
  std::shared_ptr<ClipHistory> open() { return tolva::open_history(data.path()); }
  void seed(const std::vector<HistoryEntry>& entries) {
    fs::create_directories(dir());
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const HistoryEntry& e : entries) all.push_back(tolva::history_entry_json(e));
    spit(dir() / "index.json", all.dump());
  }
};

TEST_F(HistoryTest, SameContentIsOneEntryAndFromFillsOnlyWhenEmpty) {
  HistoryEntry old = seeded(41, "text", 5);
  old.text = "hello";
  old.sha = tolva::history_sha(text("hello"));
  seed({old});
  auto h = open();
  ASSERT_EQ(h->entries.size(), 1u);
  // The highest id is 41, so a new content gets 42.
  EXPECT_EQ(tolva::store_clip(h.get(), text("other"), ""), 42u);
  EXPECT_EQ(tolva::store_clip(h.get(), text("hello"), "PEER-A"), 41u);
  ASSERT_EQ(h->entries.size(), 2u);
  EXPECT_EQ(h->entries[0].id, 41u);
  EXPECT_GT(h->entries[0].t, 1);
  EXPECT_EQ(h->entries[0].from, "PEER-A");
  EXPECT_EQ(tolva::store_clip(h.get(), text("hello"), "PEER-B"), 41u);
  EXPECT_EQ(h->entries[0].from, "PEER-A");

  // The race: the recorder stores the content with no `from` while a peer's copy is prepared.
  std::optional<tolva::PreparedClip> peer_copy =
      tolva::prepare_clip(text("raced"), tolva::history_sha(text("raced")), "PEER-C");
  ASSERT_TRUE(peer_copy);
  const std::optional<std::uint64_t> local = tolva::store_clip(h.get(), text("raced"), "");
  EXPECT_EQ(tolva::commit_clip(h.get(), std::move(*peer_copy)), local);
  EXPECT_EQ(h->entries.size(), 3u);
  EXPECT_EQ(h->entries[0].from, "PEER-C");
  // Reopened from disk, the same.
  auto again = open();
  EXPECT_EQ(again->entries, h->entries);
  EXPECT_EQ(again->next_id, 44u);
}

// Under the usual umask 022 the history is still the owner's alone, as key.der is: the folder
// 0700 and every file 0600, and what an older version left readable is made so at the open.
TEST_F(HistoryTest, TheHistoryIsTheOwnersAlone) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t before = ::umask(022);
  {
    auto h = open();
    EXPECT_EQ(mode_of(dir()), 0700u);
    ASSERT_TRUE(tolva::store_clip(h.get(), text("a secret"), ""));
    ASSERT_TRUE(tolva::store_clip(h.get(), image(4, 3), ""));
    ASSERT_TRUE(tolva::set_history_on(h.get(), false));
    std::size_t files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir())) {
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
      ++files;
    }
    EXPECT_EQ(files, 4u) << "the index, the image, its thumbnail and the off marker";
  }
  // An older version's: a readable folder and files, and a link the open leaves alone.
  fs::permissions(dir(), fs::perms(0755));
  spit(dir() / "old.png", "png");
  fs::permissions(dir() / "old.png", fs::perms(0644));
  spit(data.path() / "elsewhere", "x");
  fs::permissions(data.path() / "elsewhere", fs::perms(0644));
  fs::create_symlink(data.path() / "elsewhere", dir() / "link");
  open();
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "old.png"), 0600u);
  EXPECT_EQ(mode_of(data.path() / "elsewhere"), 0644u) << "a link was followed";
  ::umask(before);
}

TEST_F(HistoryTest, TextsAreCutAtACharacterAndBlankOnesAreNotKept) {
  auto h = open();
  std::string long_text(1048575, 'a');
  long_text += "é";  // 1,048,577 bytes: a cut at 1,048,576 would split the é
  ASSERT_TRUE(tolva::store_clip(h.get(), text(long_text), ""));
  EXPECT_EQ(h->entries[0].text.size(), 1048575u);
  EXPECT_TRUE(h->entries[0].truncated);
  EXPECT_EQ(h->entries[0].bytes, 1048577u);
  ASSERT_TRUE(tolva::store_clip(h.get(), text(std::string(1048576, 'b')), ""));
  EXPECT_FALSE(h->entries[0].truncated);
  EXPECT_EQ(h->entries[0].text.size(), 1048576u);
  for (const char* blank : {"", " \t\r\n", "\u3000\u00a0\u2028"}) {
    EXPECT_FALSE(tolva::store_clip(h.get(), text(blank), "")) << blank;
  }
  // A password manager's offer.
  EXPECT_FALSE(tolva::store_clip(h.get(), ClipText{"hunter2", true}, ""));
  EXPECT_EQ(h->entries.size(), 2u);
}

TEST(HistoryThumbnail, SizesAndMeans) {
  struct Case {
    std::uint64_t w, h, tw, th;
  };
  for (const Case& c : {Case{100, 50, 100, 50}, Case{10000, 1, 160, 1}, Case{1920, 1080, 160, 90},
                        Case{1, 5000, 1, 160}}) {
    const ClipImage t = tolva::make_thumbnail(image(c.w, c.h));
    EXPECT_EQ(t.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.th) << c.w << "x" << c.h;
    EXPECT_EQ(t.rgba.size(), c.tw * c.th * 4);
  }
  // Columns alternating 0 and 255: each thumbnail pixel averages two of them.
  ClipImage stripes = image(320, 320, 0);
  for (std::size_t x = 1; x < 320; x += 2) {
    for (std::size_t y = 0; y < 320; ++y) stripes.rgba[(y * 320 + x) * 4] = 255;
  }
  const ClipImage t = tolva::make_thumbnail(stripes);
  EXPECT_EQ(t.rgba[0], 127);
  EXPECT_EQ(t.rgba[1], 0);
}

TEST_F(HistoryTest, ImagesGetTheirFilesAndPruningTakesTheOldest) {
  std::vector<HistoryEntry> full;
  for (std::uint64_t id = 300; id >= 1; --id) full.push_back(seeded(id, "text", 3));
  full.back() = seeded(1, "image", 100);
  seed(full);
  spit(dir() / "1.png", "x");
  spit(dir() / "1.t.png", "x");
  auto h = open();
  const std::optional<std::uint64_t> id = tolva::store_clip(h.get(), image(1920, 1080), "");
  ASSERT_EQ(id, 301u);
  EXPECT_EQ(h->entries.size(), 300u);
  EXPECT_EQ(h->entries.back().id, 2u);
  EXPECT_FALSE(fs::exists(dir() / "1.png"));
  EXPECT_FALSE(fs::exists(dir() / "1.t.png"));
  const std::string thumb = history_slurp(dir() / "301.t.png");
  vq::Result<tolva::PngDims> dims = tolva::png_dimensions(
      std::span(reinterpret_cast<const std::uint8_t*>(thumb.data()), thumb.size()));
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->w, 160u);
  EXPECT_EQ(dims->h, 90u);
  EXPECT_TRUE(dims->rgba8);
  EXPECT_EQ(h->entries[0].bytes, fs::file_size(dir() / "301.png"));
  // The content comes back as it went in.
  std::optional<ClipContent> back = tolva::history_content(h.get(), 301);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ClipImage>(*back), image(1920, 1080));
}

TEST_F(HistoryTest, AnImagePastTheTotalTakesTheOldestOfAnyKind) {
  seed({seeded(3, "text", 3, 3), seeded(2, "image", 209715190, 2), seeded(1, "text", 3, 1)});
  auto h = open();
  ASSERT_TRUE(tolva::store_clip(h.get(), image(4, 4), ""));
  ASSERT_EQ(h->entries.size(), 2u);
  EXPECT_EQ(h->entries[0].id, 4u);
  EXPECT_EQ(h->entries[1].id, 3u);
}

TEST_F(HistoryTest, ABadIndexIsKeptAsideAndTheNextSaveReplacesIt) {
  auto missing = open();
  EXPECT_TRUE(missing->entries.empty());
  EXPECT_FALSE(fs::exists(dir() / "index.json.bad"));
  const std::string bad = R"([{"id":7,"t":1,"kind":"text","bytes":1}])";
  spit(dir() / "index.json", bad);
  auto h = open();
  EXPECT_TRUE(h->entries.empty());
  EXPECT_EQ(h->next_id, 1u);
  EXPECT_EQ(history_slurp(dir() / "index.json.bad"), bad);
  ASSERT_EQ(tolva::store_clip(h.get(), text("x"), "PEER"), 1u);
  const std::string sha = tolva::history_sha(text("x"));
  tolva::history_mark_sent(h.get(), text("x"), "B");
  tolva::history_mark_sent(h.get(), text("x"), "B");
  const std::string t = std::to_string(h->entries[0].t);
  EXPECT_EQ(history_slurp(dir() / "index.json"),
            R"([{"id":1,"t":)" + t + R"(,"kind":"text","text":"x","bytes":1,"sha":")" + sha +
                R"(","from":"PEER","sent_to":["B"]}])");
}

TEST_F(HistoryTest, DeleteClearAndTheSwitch) {
  seed({seeded(2, "image", 10), seeded(1, "text", 3)});
  spit(dir() / "2.png", "x");
  auto h = open();
  fs::remove(dir() / "index.json");
  EXPECT_EQ(tolva::history_delete(h.get(), {7, 8}), 0u);
  EXPECT_FALSE(fs::exists(dir() / "index.json"));  // not rewritten
  EXPECT_EQ(tolva::history_delete(h.get(), {2}), 1u);
  EXPECT_FALSE(fs::exists(dir() / "2.png"));
  ASSERT_TRUE(tolva::set_history_on(h.get(), false));
  EXPECT_TRUE(fs::exists(dir() / "off"));
  EXPECT_FALSE(tolva::history_is_on(h.get()));
  EXPECT_FALSE(tolva::store_clip(h.get(), text("new"), ""));
  EXPECT_EQ(h->entries.size(), 1u);
  ASSERT_TRUE(tolva::set_history_on(h.get(), true));
  EXPECT_TRUE(tolva::history_is_on(h.get()));
  EXPECT_EQ(tolva::history_clear(h.get()), 1u);
  EXPECT_EQ(history_slurp(dir() / "index.json"), "[]");
  EXPECT_EQ(tolva::store_clip(h.get(), text("new"), ""), 3u);

  // Not open.
  EXPECT_EQ(tolva::set_history_on(nullptr, true).error().text(), "剪贴板历史没起来");
  EXPECT_FALSE(tolva::history_is_on(nullptr));
  EXPECT_EQ(tolva::history_png(nullptr, 3)["why"], "没有第 3 条");
  EXPECT_EQ(tolva::history_listing(nullptr, 0, false, {}, true),
            json({{"ok", false}, {"why", "剪贴板历史没起来"}}));
}

TEST_F(HistoryTest, PngViewLimitAndHeaderProbe) {
  seed({seeded(3, "image", 41943041), seeded(2, "image", 41943040), seeded(1, "text", 3)});
  spit(dir() / "2.png", "abc");
  auto h = open();
  EXPECT_EQ(tolva::history_png(h.get(), 2),
            json({{"ok", true}, {"w", 1}, {"h", 1}, {"png", "YWJj"}}));
  EXPECT_EQ(tolva::history_png(h.get(), 3)["why"],
            "第 3 条图片太大（40 MB），这里看不了：放进剪贴板以后贴出来看");
  EXPECT_EQ(tolva::history_png(h.get(), 1)["why"], "第 1 条不是图片");
  EXPECT_EQ(tolva::history_png(h.get(), 9)["why"], "没有第 9 条");
  fs::remove(dir() / "2.png");
  EXPECT_EQ(
      tolva::history_png(h.get(), 2)["why"].get<std::string>().rfind("第 2 条的图片读不了：", 0),
      0u);
  EXPECT_FALSE(tolva::history_content(h.get(), 2));
  EXPECT_EQ(std::get<ClipText>(*tolva::history_content(h.get(), 1)).text, "seeded 1");

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0,
                                   13,   'I', 'H', 'D', 'R',  0,    0,    1,    0, 0, 0,
                                   0,    0,   8,   6,   0,    0,    0,    0,    0, 0, 0};
  EXPECT_EQ(tolva::png_dimensions(png).error().text(), "PNG 的尺寸是 0");
  png[23] = 2;
  EXPECT_EQ(tolva::png_dimensions(png)->w, 256u);
  EXPECT_EQ(tolva::png_dimensions(png)->h, 2u);
  png[12] = 'X';
  EXPECT_EQ(tolva::png_dimensions(png).error().text(), "不是 PNG");
  EXPECT_EQ(tolva::png_dimensions(std::span(png).first(32)).error().text(), "不是 PNG");
}

TEST_F(HistoryTest, ListingPreviewsBudgetIdsAndThumbnails) {
  std::string zh300;
  for (int i = 0; i < 300; ++i) zh300 += "字";
  HistoryEntry e300 = seeded(7, "text", zh300.size());
  e300.text = zh300;
  HistoryEntry e301 = seeded(6, "text", 301);
  e301.text = std::string(301, 'x');
  seed({e300, e301, seeded(5, "image", 9), seeded(4, "image", 9), seeded(3, "text", 3)});
  spit(dir() / "5.t.png", "abc");
  auto h = open();
  json list = tolva::history_listing(h.get(), 100, false, {}, true);
  EXPECT_EQ(list["total"], 5);
  EXPECT_EQ(list["on"], true);
  const json& es = list["entries"];
  EXPECT_EQ(es[0]["text"], zh300);
  EXPECT_FALSE(es[0].contains("preview"));
  EXPECT_EQ(es[1]["text"], std::string(300, 'x'));
  EXPECT_EQ(es[1]["preview"], true);
  EXPECT_EQ(es[2]["thumb"], "YWJj");
  EXPECT_FALSE(es[3].contains("thumb"));
  EXPECT_FALSE(es[4].contains("w"));

  json whole = tolva::history_listing(h.get(), 0, true, {}, false);
  EXPECT_EQ(whole["entries"][1]["text"], std::string(301, 'x'));
  EXPECT_FALSE(whole["entries"][2].contains("thumb"));

  json picked = tolva::history_listing(h.get(), 1, false, {5, 7}, true);
  EXPECT_EQ(picked["total"], 2);
  ASSERT_EQ(picked["entries"].size(), 1u);
  EXPECT_EQ(picked["entries"][0]["id"], 7);
}

TEST(HistoryRequest, KeysOfTheWrongKindKeepTheirDefaults) {
  struct Case {
    const char* text;
    std::uint64_t limit;
    std::vector<std::uint64_t> ids;
    std::uint64_t id;
    bool thumbs;
  };
  const Case cases[] = {
      {"{}", 100, {}, 0, true},
      {"not json", 100, {}, 0, true},
      {R"({"limit":-1,"ids":[5,-1,"x",7,1.5],"id":-3,"thumbs":0})", 100, {5, 7}, 0, true},
      {R"({"limit":0,"id":9,"thumbs":false})", 0, {}, 9, false},
      {R"({"limit":2.5})", 100, {}, 0, true},
      {R"({"limit":"3"})", 100, {}, 0, true},
  };
  for (const Case& c : cases) {
    const tolva::HistoryRequest r = tolva::parse_history_request(c.text);
    EXPECT_EQ(r.limit, c.limit) << c.text;
    EXPECT_EQ(r.ids, c.ids) << c.text;
    EXPECT_EQ(r.id, c.id) << c.text;
    EXPECT_EQ(r.thumbs, c.thumbs) << c.text;
    EXPECT_EQ(r.act, "") << c.text;
  }
}

TEST(HistoryNames, FromNamesOnlyForKnownIdsAndEveryReceiverNamed) {
  const tolva::PeerNames names = {{"111", "甲机"}, {"222", "本机"}};
  json reply = {{"ok", true},
                {"entries",
                 {{{"id", 1}, {"from", "111"}, {"sent_to", {"333", "222", 5}}},
                  {{"id", 2}, {"from", "999"}},
                  "not an entry"}}};
  tolva::add_history_names(reply, names);
  EXPECT_EQ(reply["entries"][0]["from_name"], "甲机");
  EXPECT_EQ(reply["entries"][0]["sent_to_names"], json({"333", "本机"}));
  EXPECT_FALSE(reply["entries"][1].contains("from_name"));
  EXPECT_FALSE(reply["entries"][1].contains("sent_to_names"));
  EXPECT_EQ(tolva::peer_name(names, "999"), "999");
}

TEST(HistoryTempPng, OnlyOurOwnImageFiles) {
  struct Case {
    const char* text;
    bool ours;
  };
  const Case cases[] = {
      {" /tmp/tolva/clip/clip-1700000000000-0aBcDeF9.png\n", true},
      {"/home/u/.cache/tolva/clip/clip-1700000000000-00000000.png", true},
      {"/tmp/tolva/clip/clip-170000000000-0abcdef9.png", false},
      {"/tmp/tolva/clip/clip_1700000000000-0abcdef9.png", false},
      {"/tmp/tolva/clips/clip-1700000000000-0abcdef9.png", false},
      {"tmp/tolva/clip/clip-1700000000000-0abcdef9.png", false},
      {"/tmp/tolva/clip/clip-1700000000000-0abcdefg.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::is_clip_temp_png(c.text), c.ours) << c.text;
}

TEST(HistoryMarkdown, TimesFencesNotesAndTheSizeLimit) {
  EXPECT_EQ(tolva::format_history_time(0, 0), "1970-01-01 00:00");
  EXPECT_EQ(tolva::format_history_time(-1, 0), "1969-12-31 23:59");
  EXPECT_EQ(tolva::format_history_time(0, 480), "1970-01-01 08:00");
  EXPECT_EQ(tolva::format_history_time(951782400000, 0), "2000-02-29 00:00");
  EXPECT_EQ(tolva::format_history_time(-62135596800000, 0), "0001-01-01 00:00");

  tolva::PeerNameFn name = [](const std::string& id) {
    return id == "111" ? std::string("甲机") : id;
  };
  const std::string head_en =
      "# Clipboard of pc (0 entries)\n\n> Please organize the clipboard contents below:\n";
  EXPECT_EQ(tolva::clip_history_export_markdown({}, "pc", 0, name, true).rfind(head_en, 0), 0u);

  auto entry = [](std::string body) {
    HistoryEntry e;
    e.kind = "text";
    e.text = std::move(body);
    e.bytes = e.text.size();
    return e;
  };
  HistoryEntry three = entry("a```b");
  three.from = "111";
  three.sent_to = {"222", "111"};
  HistoryEntry five = entry("x`````y\n\n\n");
  HistoryEntry cut = entry(std::string(10, 'c'));
  cut.truncated = true;
  cut.bytes = 5000000;
  HistoryEntry pic;
  pic.kind = "image";
  pic.w = 3000;
  pic.h = 2000;
  pic.bytes = 2500000;
  const std::string en =
      tolva::clip_history_export_markdown({three, five, cut, pic}, "pc", 0, name, true);
  EXPECT_NE(
      en.find(
          "## 1. 1970-01-01 00:00 (from 甲机) (sent to 222, 甲机)\n\n````text\na```b\n````\n\n"),
      std::string::npos);
  EXPECT_NE(en.find("\n\n``````text\nx`````y\n``````\n\n"), std::string::npos);
  EXPECT_NE(en.find("(too long: only the first 10 bytes are here, of 5000000)\n"),
            std::string::npos);
  EXPECT_NE(en.find("[image 3000×2000, 2441 KB, not exported]\n\n"), std::string::npos);
  const std::string zh = tolva::clip_history_export_markdown({three, pic}, "pc", 0, name, false);
  EXPECT_NE(zh.find("## 1. 1970-01-01 00:00（从 甲机 收到）（发给过 222、甲机）"),
            std::string::npos);
  EXPECT_NE(zh.find("[图片 3000×2000，2441 KB，没有导出]"), std::string::npos);

  // Three sections of 1 MiB fit twice into 2 MiB; the third and the fourth are counted.
  HistoryEntry big = entry(std::string(1000000, 'z'));
  const std::string many =
      tolva::clip_history_export_markdown({big, big, big, pic}, "pc", 0, name, true);
  EXPECT_LE(many.size(), 2097152u + 100);
  EXPECT_NE(many.find("(2 more entries not exported: too much)\n"), std::string::npos);
  const std::string many_zh =
      tolva::clip_history_export_markdown({big, big, big, pic}, "pc", 0, name, false);
  EXPECT_NE(many_zh.find("（后面还有 2 条，太多了没导出）\n"), std::string::npos);
}

}  // namespace
