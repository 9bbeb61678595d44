// Writes the seed corpus of every fuzz target from real messages made by our own writers and
// encoders: `seed_writer DIR` fills DIR/<target>/. Regression inputs are kept beside them by hand.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "fuzz/scratch_dir.hpp"
#include "tolva/account/web.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/usb.hpp"
#include "tolva/desktop/desktop_sid.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/encode.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_clip.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/msg_input.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node_discovery.hpp"
#include "vq-net/node_memory.hpp"
#include "vq-net/path_proto.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/relay2.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/stun.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace vq::net;

namespace {

// Copies the view byte for byte: NULs inside it are kept and no terminator is added.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends the low n bytes of v, highest first, by shifting right 8 * i for i from n - 1 down to 0.
// put_be(out, 0x1234, 2) adds 0x12 then 0x34. Bits above the n-th byte are dropped without a sign,
// so v must fit in n bytes, and n may be at most 8.
void put_be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void append(Bytes& out, std::span<const std::uint8_t> more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A 16-bit length, then the bytes: FuzzInput::piece.
void piece(Bytes& out, std::span<const std::uint8_t> more) {
  // Only the low 16 bits of the size are written, so a piece must hold at most 65535 bytes. Above
  // that the length would no longer match the bytes after it, and every later field would be read
  // from the wrong place.
  put_be(out, more.size(), 2);
  append(out, more);
}

// The other two overloads end here. The file is truncated, so a second run replaces seeds of the
// same name and leaves other files in the directory alone. create_directories accepts a directory
// that is already there and throws when it can't make one, which main turns into exit code 1.
void write(const fs::path& out_dir, const std::string& target, const std::string& name,
           std::span<const std::uint8_t> b) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A mode byte, then the message.
void write(const fs::path& out_dir, const std::string& target, const std::string& name,
           std::uint8_t mode, std::span<const std::uint8_t> b) {
  // The braces matter: this is a vector of one byte whose value is mode, where parentheses would
  // make mode zero bytes.
  Bytes out{mode};
  append(out, b);
  write(out_dir, target, name, out);
}

// For text seeds. It copies the text to bytes first, because a view of char does not convert to a
// span of uint8_t.
void write(const fs::path& out_dir, const std::string& target, const std::string& name,
           std::uint8_t mode, std::string_view text) {
  write(out_dir, target, name, mode, bytes_of(text));
}

// make_address throws on text that is not an IP address, so a mistyped literal ends the run
// through main's catch.
udp::endpoint at(const char* ip, std::uint16_t port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

// Turns the record writer's error value into an exception, so the seed functions can use the text
// in the middle of an expression and main reports the failure in one place.
template <class T>
std::string json_of(const T& record) {
  auto text = vq::rec::to_json(record);
  if (!text) throw std::runtime_error(text.error().text());
  return *text;
}

// Gives the record as it goes over a stream, framing included, where json_of gives only its text.
// BufferWriter collects the bytes in memory and take() hands them over.
template <class T>
Bytes frame_of(const T& record) {
  vq::msg::BufferWriter w;
  if (!vq::msg::write_msg_sync(w, record)) throw std::runtime_error("frame");
  return w.take();
}

// ---- network messages ---------------------------------------------------------------------------

void stun_seeds(const fs::path& dir_out) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes v4 = binding_success_bytes(id, at("203.0.113.7", 40000));
  const Bytes v6 = binding_success_bytes(id, at("2001:db8::7", 40001));
  // The same two messages are stored once per mode, so each way the target has of reading them
  // starts from a well-formed input. to_string sees the mode as an integer and makes names such as
  // success_v4_3.
  for (std::uint8_t mode : {0, 1, 3, 7}) {
    write(dir_out, "stun_fuzz", "success_v4_" + std::to_string(mode), mode, v4);
    write(dir_out, "stun_fuzz", "success_v6_" + std::to_string(mode), mode, v6);
  }
  const auto request = binding_request_header(id);
  write(dir_out, "stun_fuzz", "request", 0, request);
  // MAPPED-ADDRESS and SOFTWARE around the XOR-MAPPED-ADDRESS, lengths fixed up.
  Bytes several(v4.begin(), v4.begin() + kStunHeaderLen);
  // Type 0x0001, length 8, family 1 (IPv4), port 0x9c40 = 40000, then the address. Its last byte
  // is 9 where the XOR-MAPPED-ADDRESS holds 7, so the two attributes give different answers and a
  // reader that takes the wrong one can be told apart.
  const Bytes mapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9c, 0x40, 203, 0, 113, 9};
  // The length field says 5, the bytes of the text alone. The three zeros after it pad the value
  // to a multiple of four, where the next attribute must start, and are not counted in the length.
  const Bytes software{0x80, 0x22, 0x00, 0x05, 't', 'o', 'l', 'v', 'a', 0, 0, 0};
  append(several, mapped);
  append(several, software);
  several.insert(several.end(), v4.begin() + kStunHeaderLen, v4.end());
  // Bytes 2 and 3 of a STUN header hold the length of what follows the header, and 24 bytes were
  // just inserted there. The high byte is set to 0 and the low byte holds the rest, which works
  // while the attributes stay under 256 bytes.
  several[2] = 0;
  several[3] = static_cast<std::uint8_t>(several.size() - kStunHeaderLen);
  write(dir_out, "stun_fuzz", "attributes_in_order", 3, several);
  Bytes old_code = v4;
  // The first byte after the header is the high byte of the first attribute's type, so 0x0020
  // becomes 0x8020 while its length and value stay as they were.
  old_code[kStunHeaderLen] = 0x80;  // XOR-MAPPED-ADDRESS's older code point
  write(dir_out, "stun_fuzz", "old_code_point", 3, old_code);
  Bytes truncated = v4;
  truncated[3] = 0x40;  // longer than the datagram
  write(dir_out, "stun_fuzz", "truncated", 3, truncated);
}

void dns_seeds(const fs::path& dir_out) {
  const auto query = build_dns_query(0x1234, "stun.example.org");
  if (!query) throw std::runtime_error("query");
  write(dir_out, "dns_fuzz", "query", 0, *query);
  Bytes answer = *query;
  // Bytes 2 and 3 are the DNS flags. 0x81 0x80 marks a response with recursion desired and
  // available and no error code, which turns the copied query into the start of an answer with its
  // ID and question unchanged.
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 2;  // two answers: a CNAME, then the A record, both through pointers
  // 0xC00C points to offset 12, the question's name right after the header. Then come type 5,
  // class 1, a TTL of 60 and 6 bytes of data: the label "alt" (4 bytes with its length) and
  // 0xC011, a pointer to offset 17. That is past the 5 bytes of "stun", so the alias reads
  // alt.example.org.
  append(answer, Bytes{0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'a', 'l', 't', 0xC0, 0x11});
  append(answer, Bytes{0xC0, 0x2A, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 44});
  write(dir_out, "dns_fuzz", "answer", 0, answer);
  Bytes counts = answer;
  counts[5] = 0xFF;  // more questions than the datagram holds
  counts[7] = 0xFF;
  write(dir_out, "dns_fuzz", "counts_too_large", 0, counts);
  Bytes fake = answer;
  fake[fake.size() - 4] = 198;
  fake[fake.size() - 3] = 18;
  write(dir_out, "dns_fuzz", "fake_address", 0, fake);
}

void relay_seeds(const fs::path& dir_out) {
  const Bytes token(kRelayTokenLen, 0x5a);
  const Bytes payload = bytes_of("\x40quic short header");
  const Bytes data = relay_data_msg(1, payload);
  const Bytes reg = relay_registration_msg(1, kRoleInitiator, token);
  const Bytes reply = relay_reply_msg(1, kRoleInitiator, true);

  // Three frames back to back in one buffer, so a reader has to find each boundary from the frame
  // before it. The same bytes are stored again with mode 5.
  Bytes frames;
  append_link_frame(frames, reg);
  append_link_frame(frames, reply);
  append_link_frame(frames, data);
  write(dir_out, "relay_link_fuzz", "frames", 0, frames);
  write(dir_out, "relay_link_fuzz", "frames_split", 5, frames);
  // The two length bytes say 0x1001 = 4097, and 2 + 4097 = 4099 is the size set below. The frame
  // is therefore complete: what is wrong with it is its length, not missing data.
  Bytes too_long{0x10, 0x01};
  too_long.resize(4099, 0);
  write(dir_out, "relay_link_fuzz", "frame_too_long", 0, too_long);
  write(dir_out, "relay_link_fuzz", "connect_ok", 0x80,
        "HTTP/1.1 200 Connection established\r\nProxy-Agent: tinyproxy/1.11.1\r\n\r\n\x00\x05");
  write(dir_out, "relay_link_fuzz", "connect_refused", 0x80,
        "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");

  // Operations of relay_udp_fuzz: the source's index (op % 5), then a piece.
  Bytes ops;
  // Index 2 is relay b, registered in the target's table as the responder, while this reply names
  // the initiator role. The next operation sends the same reply from relay a, where address and
  // role agree.
  ops.push_back(2);
  piece(ops, reply);
  ops.push_back(1);
  piece(ops, relay_reply_msg(1, kRoleInitiator, true));
  // Data for route 1 from the route's own address, and after it the same data from relay a, so
  // both ways into one route are covered.
  ops.push_back(0);
  piece(ops, data);
  ops.push_back(1);
  piece(ops, data);
  // 0x83 is 131 and 131 % 5 = 1, so this comes from relay a again. The top bit also makes the
  // target call note_route_activity before the datagram is taken apart, with false for the clear
  // 0x40 bit and 3 from the low two bits.
  ops.push_back(0x83);
  piece(ops, data);
  // Index 4 is the address of route 2, which has no relays, and the message names route 2 to
  // match.
  ops.push_back(4);
  piece(ops, relay_data_msg(2, payload));
  ops.push_back(0);
  piece(ops, reg);
  // The payload alone, with no relay message built around it, from an address that belongs to a
  // route.
  ops.push_back(4);
  piece(ops, payload);
  write(dir_out, "relay_udp_fuzz", "route_traffic", ops);
}

void path_seeds(const fs::path& dir_out) {
  ProbeKeys peers;
  peers.tag = {0x74, 0x6f, 0x6c, 0x76, 0x61, 0x70, 0x61, 0x74};
  peers.send.fill(0x22);
  peers.recv.fill(0x11);
  // Both messages are sealed with one key set and carry the same time value. They differ in kind
  // and sequence number.
  const auto probe = encode_probe(Probe{ProbeKind::probe, 7, 123456}, peers);
  const auto reply = encode_probe(Probe{ProbeKind::reply, 1, 123456}, peers);
  Bytes ops;
  // A raw probe from a new address, the same probe again, a reply to our challenge (sequence 1)
  // from that address, then records.
  ops.push_back(0x10);
  piece(ops, probe);
  ops.push_back(0x10);
  piece(ops, probe);
  ops.push_back(0x10);
  piece(ops, reply);
  ops.push_back(0x11);  // signed probe, small sequence
  ops.push_back(9);
  // The time goes in as a full 8-byte field after the one-byte sequence. These operations have a
  // fixed size, so no piece length stands before them.
  put_be(ops, 99, 8);
  ops.push_back(0x51);  // signed reply from the same address
  ops.push_back(2);
  put_be(ops, 99, 8);
  // The order tells a small story: open, add two addresses, take the first away again, then punch.
  // The removal names an address that was added two records earlier, so it has something to
  // remove, and the second address remains.
  for (const vq::msg::PathMsg& record :
       {vq::msg::PathMsg(vq::msg::path::Open{}), vq::msg::path_add(at("192.0.2.5", 4500)),
        vq::msg::path_add(at("2001:db8::5", 4501)), vq::msg::path_del(at("192.0.2.5", 4500)),
        vq::msg::PathMsg(vq::msg::path::Punch{3})}) {
    ops.push_back(2);
    piece(ops, bytes_of(json_of(record)));
  }
  ops.push_back(0x44);  // the manager marks path 1 available
  ops.push_back(1);
  ops.push_back(3);     // window
  ops.push_back(0x05);  // decoder alone
  piece(ops, probe);
  ops.push_back(0x20);  // a QUIC short header packet
  piece(ops, bytes_of("\x41 short header"));
  write(dir_out, "path_fuzz", "probes_and_records", ops);
}

void web_seeds(const fs::path& dir_out) {
  const std::string manifest =
      R"({"version":"9.9.9","date":"2026-01-01","notes":"更新","files":{"linux":"https://dl.tolva.invalid/tolva-9.9.9.deb","windows":"https://dl.tolva.invalid/tolva.exe"}})";
  // Content-Length is taken from manifest.size(), which counts bytes. The two Chinese characters
  // in the notes count as six, so a number typed by hand would easily be wrong after an edit.
  write(dir_out, "web_fuzz", "manifest", 0,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(manifest.size()) + "\r\nConnection: close\r\n\r\n" + manifest);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "10" is 16 and must match the 16 bytes taken by substr. They end
  // in the middle of the version value, after {"version":"9.9., so the JSON can't be read until
  // the chunks are joined. The ";ext=1" is a chunk extension, which a reader has to skip.
  chunked += "10;ext=1\r\n" + manifest.substr(0, 16) + "\r\n";
  char size[16];
  // The size of the remaining bytes, in hexadecimal as the chunk format demands. The zero-length
  // chunk and the blank line added below end the body.
  std::snprintf(size, sizeof size, "%zx", manifest.size() - 16);
  chunked += std::string(size) + "\r\n" + manifest.substr(16) + "\r\n0\r\n\r\n";
  write(dir_out, "web_fuzz", "manifest_chunked", 1, chunked);
  // Neither a length nor chunked coding is given, so the body runs to the end of the stream.
  write(dir_out, "web_fuzz", "error_json", 0,
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n"
        R"({"error":"登录过期","message":"请重新登录"})");
  write(dir_out, "web_fuzz", "not_json", 0,
        "HTTP/1.0 502 Bad Gateway\r\n\r\n<html>bad gateway</html>");
}

void datagram_seeds(const fs::path& dir_out) {
  Bytes ops;
  put_be(ops, 0x00C0FFEE, 4);  // the third session's ID
  // The payload of this datagram kind: a 4-byte session ID, highest byte first, then the data.
  auto sid = [](std::uint32_t id, std::string_view payload) {
    Bytes out;
    put_be(out, id, 4);
    append(out, bytes_of(payload));
    return out;
  };
  // Kept in a variable because it is sent twice. A replay has to be the same bytes under the same
  // sequence number, here 1.
  const Bytes first = numbered_datagram(tolva::kSidDatagramKind, 1, sid(1, "opus one"));
  ops.push_back(1);
  piece(ops, first);
  ops.push_back(0);
  piece(ops, first);  // replayed
  ops.push_back(1);
  piece(ops, numbered_datagram(tolva::kSidDatagramKind, 2, sid(0x00C0FFEE, "opus two")));
  ops.push_back(0);
  // The sequence jumps from 2 to 90, and the next datagram goes back to 3. This exercises both a
  // wide gap and a number that arrives late.
  piece(ops, numbered_datagram(tolva::kSidDatagramKind, 90, sid(77, "unknown id")));
  ops.push_back(0);
  // Two bytes can't hold the 4-byte session ID.
  piece(ops, numbered_datagram(tolva::kSidDatagramKind, 3, Bytes{0, 0}));  // short
  ops.push_back(1);
  // The plain form carries no sequence number, so nothing orders it among the numbered ones. Its
  // session ID has the top bit set, which shows up any place that treats the ID as signed.
  piece(ops, plain_datagram(tolva::kSidDatagramKind, sid(0x80000001, "plain form")));
  ops.push_back(0);
  piece(ops, plain_datagram(5, bytes_of("another channel")));
  ops.push_back(1);
  piece(ops, Bytes{0x83, 0, 0});  // numbered, too short
  write(dir_out, "datagram_fuzz", "audio_channel", ops);
}

// ---- files
// ----------------------------------------------------------------------------------------

void config_seeds(const fs::path& dir_out) {
  // A directory of this function's own, removed with all its files on return or on an exception.
  // The text must be read before then.
  vq::fuzz::ScratchDir dir;
  if (!tolva::create_default_config(dir.path())) throw std::runtime_error("default config");
  // The file is read back as bytes in binary mode, so the seed is exactly what
  // create_default_config put on disk.
  std::ifstream in(dir.path() / "tolva.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  write(dir_out, "config_fuzz", "default", 1, text);
  // One text that sets many options at once, so that mutation starts from option names and shapes
  // it would hardly find by chance. relay_via shows three forms (udp, tcp with a bracketed IPv6
  // address, off), and term_keep is a fraction.
  write(dir_out, "config_fuzz", "full", 1, R"({
  "accept_click": true,
  "accept_otp": false,
  "accept_password": true,
  "advertise": ["192.0.2.10:21118"],
  "allow": {"123456789": ["desktop", "file"]},
  "assistant": {"host": "127.0.0.1", "path": "/xiaozhi/v1/", "port": 20100, "token": "t", "via": "987654321"},
  "auth": "ask",
  "clip_keep": ["text"],
  "exports": [{"name": "文档", "path": "/srv/docs", "ro": true}],
  "features": {"desktop": true, "file": false, "vpn": true},
  "forwards": [{"local": "127.0.0.1:8080", "peer": "123456789", "remote": "127.0.0.1:80"}],
  "joy": "gamepad",
  "meet_relay": true,
  "name": "书房",
  "password": {"iters": 100000, "key": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "salt": "0011223344556677"},
  "port": 21118,
  "relay_policy": "prefer",
  "relay_prefer": ["a"],
  "relay_via": {"a": "udp 192.0.2.20:21116", "b": "tcp [2001:db8::20]:443", "c": "off"},
  "server": "198.51.100.100:31150",
  "server_fp": "0000000000000000000000000000000000000000000000000000000000000000",
  "stun": ["192.0.2.30:3478"],
  "term_keep": 30.5,
  "ui": {"theme": "dark"},
  "want_id": "123456789"
}
)");
}

void keyfile_seeds(const fs::path& dir_out) {
  // The two entries differ on purpose: one is named by a plain ID and has a 32-byte key, the other
  // by a "fp:" name and has a key of three bytes.
  tolva::ClientKeys keys;
  keys["123456789"] = tolva::ClientKey{"c2FsdA==", 100000, Bytes(32, 0xab)};
  keys["fp:0011"] = tolva::ClientKey{"", 10000, Bytes{1, 2, 3}};
  write(dir_out, "keyfile_fuzz", "keys_json", 0, tolva::serialize_client_keys(keys));

  vq::fuzz::ScratchDir dir;
  // One call supplies two seeds. The private key file it leaves in dir is read back below, and the
  // public line it returns goes into the authorized_keys text.
  auto line = tolva::generate_device_key(dir.path(), "书房 电脑", "123456789");
  if (!line) throw std::runtime_error(line.error().text());
  std::ifstream in(dir.path() / tolva::kPrivateKeyFile, std::ios::binary);
  const std::string id_tolva((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  write(dir_out, "keyfile_fuzz", "id_tolva", 1, id_tolva);
  // A fingerprint of 64 characters, the same length the other seeds use for theirs.
  const std::string fp(64, 'a');
  // The lines cover what a file edited by hand may hold: a comment, a generated key line ending in
  // CR LF, an exported key line, an empty line, and an indented line with doubled spaces and key
  // text that is too short.
  write(dir_out, "keyfile_fuzz", "authorized_keys", 2,
        "# trusted\n" + *line + "\r\n" + tolva::key_export_line(fp, "笔记本", "987654321") +
            "\n\n  tolva-ed25519   AAAA  short\n");
}

void peer_memory_seeds(const fs::path& dir_out) {
  vq::fuzz::ScratchDir dir;
  {
    // The inner block ends the life of memory before the files are read back, so whatever it
    // writes up to and including its destructor is on disk by then.
    PeerMemory memory(dir.path(), 2);
    vq::msg::PeerInfo peer{"123456789", "书房", std::string(64, 'b'), {}};
    memory.remember_known_peer(peer);
    memory.note_known_addr("123456789", "192.0.2.40:21118");
    memory.remember_known_peer(vq::msg::PeerInfo{"987654321", "laptop", std::string(64, 'c'), {}});
    // Two direct peers, one per origin: a dialled one with every field filled, and an incoming one
    // that has only a bracketed IPv6 address with a port.
    memory.remember_direct_peer("fp:" + std::string(64, 'd'),
                                DirectPeer{"192.0.2.41:21118", "555", "客厅"},
                                DirectOrigin::dialled);
    memory.remember_direct_peer("fp:" + std::string(64, 'e'),
                                DirectPeer{"[2001:db8::41]:21118", "", ""}, DirectOrigin::incoming);
    memory.remember_macs("123456789", {"02:00:00:00:00:01", "02:00:00:00:00:02"}, "192.0.2.40",
                         "书房");
    memory.save_id("123456789");
  }
  // The position in this list is the seed's mode byte: 0 for peers.json up to 3 for id. The order
  // is therefore part of the input format and must agree with the modes of peer_memory_fuzz.
  const char* files[] = {"peers.json", "direct.json", "macs.json", "id"};
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    std::ifstream in(dir.path() / files[mode], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write(dir_out, "peer_memory_fuzz", files[mode], mode, text);
  }
}

// ---- the desktop channel
// -------------------------------------------------------------------------

void desk_seeds(const fs::path& dir_out) {
  using namespace vq::msg;
  // Numbers the seeds by their place in the list, from viewer_0 for Config to viewer_6 for
  // Displays. A record inserted in the middle renames all that follow it, so new ones are best
  // added at the end.
  int n = 0;
  for (const DeskFromViewer& r :
       {DeskFromViewer(desk_viewer::Config{}), DeskFromViewer(desk_viewer::KeyFrame{}),
        DeskFromViewer(desk_viewer::Ack{42}), DeskFromViewer(desk_viewer::Ping{1700000000000000}),
        DeskFromViewer(desk_viewer::Audio{std::nullopt, true, std::uint64_t{7}}),
        DeskFromViewer(desk_viewer::Chat{"你好"}), DeskFromViewer(desk_viewer::Displays{})}) {
    write(dir_out, "desk_fuzz", "viewer_" + std::to_string(n++), 0, desk_viewer_text(r));
  }
  // Input events are stored with mode 0, the same as the viewer's own records, since they travel
  // in the same direction.
  write(dir_out, "desk_fuzz", "input_key", 0,
        json_of(InputEvent(input_event::Key{"KeyA", "a", true, {}})));
  write(dir_out, "desk_fuzz", "input_move", 0, json_of(InputEvent(input_event::Move{0.5f, 0.25f})));
  // The host's records count from 0 again and go in with mode 1.
  n = 0;
  for (const DeskFromHost& r :
       {DeskFromHost(desk_host::Pong{1, 2}), DeskFromHost(desk_host::Chat{"在吗"}),
        DeskFromHost(desk_host::Audio{}), DeskFromHost(desk_host::Stats{})}) {
    write(dir_out, "desk_fuzz", "host_" + std::to_string(n++), 1, desk_host_text(r));
  }
}

Bytes video_message(std::uint8_t flags, std::uint64_t seq, std::span<const std::uint8_t> picture,
                    std::uint16_t w, std::uint16_t h) {
  // The header is 34 bytes: a 1 and the flags, width and height of 2 each, the sequence of 8, then
  // fields of 8, 4 and 8. The picture's bytes follow with no length of their own and run to the
  // end of the message. The time values are fixed, so messages built here differ only by their
  // arguments.
  Bytes out{1, flags};
  put_be(out, w, 2);
  put_be(out, h, 2);
  put_be(out, seq, 8);
  put_be(out, 1700000000000000, 8);
  put_be(out, 2500, 4);
  put_be(out, 1700000000001000, 8);
  append(out, picture);
  return out;
}

// The key flag is kept beside the bytes because the input formats below put it in a flag byte in
// front of the picture.
struct Encoded {
  Bytes picture;
  bool key = false;
};

// A few pictures of a moving pattern from one of our encoders.
std::vector<Encoded> encode_pictures(vq::desktop::Codec codec, int count) {
  // Small pictures keep the seeds short, and both sides are multiples of 16, the block size H.264
  // works in.
  constexpr std::uint32_t w = 64, h = 48;
  auto encoder = vq::desktop::new_encoder(10, 200, w, 1, codec);
  if (!encoder) throw std::runtime_error(encoder.error().text());
  std::vector<Encoded> out;
  std::vector<std::uint8_t> bgra(w * h * 4);
  // An encoder may take a picture and give nothing back yet, so up to four tries are allowed per
  // wanted picture: count 3 stops after three results or twelve tries. The result can thus hold
  // fewer than count.
  for (int i = 0; i < count * 4 && static_cast<int>(out.size()) < count; ++i) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bgra[(y * w + x) * 4];
        // The first and third bytes depend on i, so each picture differs from the last and the
        // encoder has a change to code. The cast wraps: x = 63 with i = 1 gives 252 + 8 = 260,
        // stored as 4.
        p[0] = static_cast<std::uint8_t>(x * 4 + i * 8);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>((x ^ y) * 3 + i);
        p[3] = 255;
      }
    }
    // The picture only points into bgra, which must outlive the encode call. The buffer is
    // allocated once and painted over on each round. Its stride is w * 4 = 256 bytes, so rows have
    // no padding.
    vq::desktop::Picture picture;
    picture.data = bgra.data();
    picture.len = bgra.size();
    picture.width = w;
    picture.height = h;
    picture.stride = w * 4;
    auto r = vq::desktop::encode_picture(*encoder, picture, i == 0, i * 100, false, false);
    if (!r) throw std::runtime_error(r.error().text());
    // An empty result is not an error: the loop just goes on to the next picture.
    if (*r) out.push_back(Encoded{(*r)->payload, (*r)->key});
  }
  return out;
}

void media_seeds(const fs::path& dir_out) {
  // Each list must hold at least one picture, since front() is taken of all three further down.
  // The JPEG call asks for one only, as each JPEG stands alone.
  const auto h264 = encode_pictures(vq::desktop::Codec::h264, 3);
  const auto av1 = encode_pictures(vq::desktop::Codec::av1, 3);
  const auto jpeg = encode_pictures(vq::desktop::Codec::jpeg, 1);

  // picture_fuzz: the decode thread's messages, each decoder alone, and bare planes.
  auto thread_input = [](const std::vector<Encoded>& pictures, std::uint8_t codec_flag) {
    // The leading 0 is the mode. Each picture then has a flag byte, with the codec flag in the
    // high bits and the key flag in bit 0, and a piece. A key picture of AV1 gets 0x40 | 1 = 0x41.
    Bytes out{0};
    for (const Encoded& e : pictures) {
      out.push_back(static_cast<std::uint8_t>(codec_flag | (e.key ? 1 : 0)));
      piece(out, e.picture);
    }
    return out;
  };
  write(dir_out, "picture_fuzz", "thread_h264", thread_input(h264, 0));
  write(dir_out, "picture_fuzz", "thread_av1", thread_input(av1, 0x40));
  write(dir_out, "picture_fuzz", "thread_jpeg", thread_input(jpeg, 0));
  // The direct modes take only the pieces after the mode byte, with no flag byte in front of each
  // picture.
  auto direct = [](const std::vector<Encoded>& pictures, std::uint8_t mode) {
    Bytes out{mode};
    for (const Encoded& e : pictures) piece(out, e.picture);
    return out;
  };
  write(dir_out, "picture_fuzz", "direct_h264", direct(h264, 1));
  write(dir_out, "picture_fuzz", "direct_jpeg", direct(jpeg, 1));
  write(dir_out, "picture_fuzz", "direct_av1", direct(av1, 2));
  Bytes planes{3, 33, 9, 5, 3};
  // The byte count is one plane of 33 by 9 (297) and two of 20 by 5 (200), 497 in all. The odd
  // width and height make rounding in the smaller planes matter. The values i * 7 wrap at 256.
  for (int i = 0; i < 33 * 9 + 2 * 20 * 5; ++i) planes.push_back(static_cast<std::uint8_t>(i * 7));
  write(dir_out, "picture_fuzz", "planes", planes);

  // desk_fuzz: video and audio headers.
  write(dir_out, "desk_fuzz", "video_h264", 2,
        video_message(0x03, 1, h264.front().picture, 64, 48));
  write(dir_out, "desk_fuzz", "video_av1", 2, video_message(0x43, 1, av1.front().picture, 64, 48));
  vq::desktop::AudioPacket packet;
  packet.data = Bytes{0xfc, 0xff, 0xfe};  // a silent Opus frame
  packet.ts_us = 1700000000000000;
  packet.seq = 5;
  packet.samples = 960;
  packet.channels = 2;
  const Bytes audio = vq::desktop::encode_audio_packet(packet);
  write(dir_out, "desk_fuzz", "audio", 3, audio);

  // viewer_fuzz: a whole session stream.
  vq::msg::BufferWriter w;
  // Every frame of the session is appended to the one writer captured by reference, so the order
  // of the calls is the order on the stream.
  auto control = [&w](const std::string& text) {
    (void)vq::msg::write_tagged_frame_sync(w, vq::msg::kFrameControl, bytes_of(text));
  };
  control(vq::msg::desk_host_text(vq::msg::desk_host::Pong{1700000000000000, 1700000000000500}));
  control(vq::msg::desk_host_text(vq::msg::desk_host::Stats{}));
  control(vq::msg::desk_host_text(vq::msg::desk_host::Chat{"你好"}));
  // Counted up before each use, so the first picture has sequence 1. The count runs on through the
  // AV1 and JPEG pictures: after three H.264 pictures they get 4 and 5, and the codec changes
  // within one unbroken sequence.
  std::uint64_t seq = 0;
  for (const Encoded& e : h264) {
    (void)vq::msg::write_tagged_frame_sync(
        w, vq::msg::kFrameVideo,
        video_message(static_cast<std::uint8_t>(e.key ? 3 : 0), ++seq, e.picture, 64, 48));
  }
  (void)vq::msg::write_tagged_frame_sync(w, vq::msg::kFrameVideo,
                                         video_message(0x43, ++seq, av1.front().picture, 64, 48));
  (void)vq::msg::write_tagged_frame_sync(w, vq::msg::kFrameVideo,
                                         video_message(0x80, ++seq, jpeg.front().picture, 64, 48));
  (void)vq::msg::write_tagged_frame_sync(w, vq::msg::kFrameAudio, audio);
  (void)vq::msg::write_tagged_frame_sync(w, 0x7f, bytes_of("unknown kind"));
  write(dir_out, "viewer_fuzz", "session", w.bytes());

  // Fault found: a typed frame's payload was allocated at the length its header claimed before
  // any of it came.
  Bytes claim{vq::msg::kFrameVideo};
  // The length field says the largest payload allowed, so a check of the limit lets it pass, while
  // only 11 bytes follow.
  put_be(claim, vq::msg::kMaxTaggedPayload, 4);
  append(claim, bytes_of("a few bytes"));
  write(dir_out, "viewer_fuzz", "regression-payload-allocated-before-data", claim);
  // The same claim goes to the frame target, which takes a mode byte first. The viewer target
  // reads its stream from the first byte.
  write(dir_out, "frame_fuzz", "regression-payload-allocated-before-data", 1, claim);
}

// A PNG whose header claims another size, its checksum fixed up.
Bytes png_claiming(Bytes png, std::uint32_t width, std::uint32_t height) {
  // A PNG starts with 8 signature bytes, then the IHDR chunk: 4 of length, 4 of type, and its data
  // from offset 16, where width and height come first, highest byte first. 8192 is 0x2000 and is
  // written as 00 00 20 00. The argument is a copy, so the caller's PNG stays as it was.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // The checksum has to match the new sizes, or a decoder would refuse the chunk for its CRC
  // before it ever acted on the sizes.
  std::uint32_t crc = 0xFFFFFFFF;
  // A chunk's CRC covers its type and its data but not its length field: 4 + 13 = 17 bytes, from
  // offset 12 up to and including 28. The CRC itself starts at 29.
  for (std::size_t i = 12; i < 12 + 4 + 13; ++i) {
    crc ^= png[i];
    // 0u - (crc & 1) is all ones when the lowest bit is set and zero when it is not, so the
    // polynomial is mixed in only for a set bit, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

void clip_format_seeds(const fs::path& dir_out) {
  // The list has an escaped space, a URI that names a host, a comment line, and both CR LF and
  // bare LF endings.
  write(dir_out, "clip_formats_fuzz", "uri_list", 0,
        std::string_view("file:///tmp/a%20b.txt\r\nfile://host/x\n# c\n"));
  write(dir_out, "clip_formats_fuzz", "gnome_files", 2,
        std::string_view("copy\nfile:///a\nfile:///b"));
  // 0xE9 and 0xFF are letters in Latin-1 but do not form valid UTF-8 here, so the text has to be
  // converted rather than copied.
  write(dir_out, "clip_formats_fuzz", "latin1", 1, std::string_view("caf\xE9 \xFF"));
}

void clip_seeds(const fs::path& dir_out) {
  using namespace vq::msg;
  constexpr std::uint64_t w = 6, h = 4;
  // 6 * 4 * 4 = 96 bytes. The values i * 13 wrap at 256 and give an uneven picture that still is
  // the same on every run.
  Bytes rgba(w * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13);
  auto png = encode_png_rgba(w, h, rgba);
  if (!png) throw std::runtime_error(png.error().text());

  // The message announces the picture's size and the PNG's length, and the PNG follows the frame
  // raw. The announced length is how a reader knows where the next message begins.
  Bytes image = frame_of(ClipMsg(clip_msg::Image{w, h, png->size(), std::nullopt}));
  append(image, *png);
  write(dir_out, "clip_fuzz", "image", 0, image);
  write(dir_out, "clip_fuzz", "image_split", 6, image);
  // Announces a width of 7 for a PNG that is 6 wide. The length is right, so only a comparison
  // with the decoded size can notice it.
  Bytes wrong = frame_of(ClipMsg(clip_msg::Image{w + 1, h, png->size(), std::nullopt}));
  append(wrong, *png);
  write(dir_out, "clip_fuzz", "image_wrong_size", 0, wrong);
  // The picture's size is absurd but the 3000 announced bytes are really there. A reader that
  // refuses the picture has to read past exactly that many to stay in step with the stream.
  Bytes large = frame_of(ClipMsg(clip_msg::Image{100000, 100000, 3000, std::nullopt}));
  large.resize(large.size() + 3000, 0x55);
  write(dir_out, "clip_fuzz", "image_too_large_drained", 0, large);
  write(dir_out, "clip_fuzz", "text", 0, frame_of(ClipMsg(clip_msg::Text{"剪贴板", std::nullopt})));
  write(dir_out, "clip_fuzz", "empty", 0, frame_of(ClipMsg(clip_msg::Empty{})));
  // The direct form has two 16-bit sizes in front of the PNG in place of a message. Mode 3 below
  // takes the PNG bare.
  Bytes direct;
  put_be(direct, w, 2);
  put_be(direct, h, 2);
  append(direct, *png);
  write(dir_out, "clip_fuzz", "png_direct", 1, direct);
  write(dir_out, "clip_fuzz", "png_widen", 3, *png);
  Bytes pair = frame_of(ClipMsg(clip_msg::Empty{}));
  // Written out by hand so that the record's text is exactly this, with its "v" pair. The text is
  // 33 bytes long, so the 4-byte length before it reads 0, 0, 0, 33.
  const std::string stamped = R"({"t":"text","text":"a","v":[1,2]})";
  put_be(pair, stamped.size(), 4);
  pair.insert(pair.end(), stamped.begin(), stamped.end());
  write(dir_out, "clip_fuzz", "pair_stamp_after_empty", 0, pair);

  // Faults found: the announced length was allocated before any data came, and a PNG header
  // larger than the announced size was allocated for before the sizes were compared.
  Bytes early = frame_of(ClipMsg(clip_msg::Image{8192, 8192, 268435456, std::nullopt}));
  // The message announces 8192 * 8192 * 4 = 268435456 bytes, and only these four follow.
  append(early, Bytes{0x89, 'P', 'N', 'G'});
  write(dir_out, "clip_fuzz", "regression-len-allocated-before-data", 0, early);
  // In the form of png_direct, with 1 by 1 announced in front. The PNG says 8192 by 8192 in a
  // header whose checksum is correct, so the two sizes disagree and nothing else in the header
  // gives it away.
  Bytes claims;
  put_be(claims, 1, 2);
  put_be(claims, 1, 2);
  append(claims, png_claiming(*encode_png_rgba(1, 1, Bytes(4, 0)), 8192, 8192));
  write(dir_out, "clip_fuzz", "regression-png-header-larger-than-announced", 1, claims);
}

void usb_seeds(const fs::path& dir_out) {
  using namespace tolva;
  write(dir_out, "usb_fuzz", "import_request", 0, build_import_request("1-4"));
  // The fields are set by position, so this list has to follow the order of UsbInfo's members.
  // Several neighbours are small integers that would swap places without an error.
  UsbInfo info{"/sys/devices/platform/vhci_hcd.0/usb1/1-4",
               "1-4",
               1,
               5,
               3,
               0x046d,
               0xc52b,
               0x1201,
               0,
               0,
               0,
               1,
               1,
               1};
  write(dir_out, "usb_fuzz", "import_reply", 0, build_import_reply(info));
  write(dir_out, "usb_fuzz", "usb_info", 1, usb_info_value(info).dump());
  write(dir_out, "usb_fuzz", "usb_dev", 1,
        usb_list_json({{"1-4", "046d:c52b", "USB Input Device", "", "usbipd"}}).substr(1));
  // The text starts with a UTF-8 byte order mark and ends in CR LF, both outside the JSON value.
  // Entries "1-10" and "1-9" sort one way as text and the other way as numbers, and both leave out
  // the other fields.
  write(dir_out, "usb_fuzz", "state", 2,
        std::string_view("\xEF\xBB\xBF{\"Devices\":[{\"BusId\":\"1-4\",\"InstanceId\":"
                         "\"USB\\\\VID_046D&PID_C52B\\\\5&1\",\"Description\":\"USB Input "
                         "Device\",\"ClientIPAddress\":null,\"PersistedGuid\":\" ABCD \"},"
                         "{\"BusId\":\"1-10\"},{\"BusId\":\"1-9\"}]}\r\n"));
  write(dir_out, "usb_fuzz", "saved_shares", 3, std::string_view("[\"g1\",\"g2\"]"));
  write(dir_out, "usb_fuzz", "port", 3, std::string_view("attached to port 3 1-2.3"));
  // devid 65541 is 1 * 65536 + 5: bus 1 in the high half and device 5 in the low half, the same
  // device as in info above. A plain line with the bus ID comes before the JSON.
  write(dir_out, "usb_fuzz", "export_answer", 4,
        std::string_view("1-4\n{\"devid\":65541,\"speed\":3,\"dev\":{\"busid\":\"1-4\",\"vid_pid\":"
                         "\"046d:c52b\",\"name\":\"M\"},\"info\":{\"product\":1}}"));
  write(dir_out, "usb_fuzz", "port_listing", 5,
        std::string_view("Imported USB devices\n====================\nPort 03: <Port in Use> at "
                         "Full Speed(12Mbps)\n       1-1 -> usbip://127.0.0.1:40111/1-4\n"));
}

// A session and what /proc shows of its X server and shell, and of another user's process.
void session_display_seeds(const fs::path& dir_out) {
  // Adds one process as four pieces in a fixed order: status, command line, environment, cgroup.
  // The Uid line repeats the number because /proc lists the real, effective, saved and filesystem
  // IDs.
  auto proc = [](Bytes& out, std::string_view uid, std::string_view cmd, std::string_view env,
                 std::string_view cgroup) {
    piece(out, bytes_of("Name:\tx\nUid:\t" + std::string(uid) + "\t" + std::string(uid) + "\t" +
                        std::string(uid) + "\t" + std::string(uid) + "\n"));
    piece(out, bytes_of(cmd));
    piece(out, bytes_of(env));
    piece(out, bytes_of(cgroup));
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NULs that separate arguments in /proc, where a plain literal would end
  // at the first one. An octal escape takes up to three digits, so \0003 is a NUL followed by the
  // character 3, the argument of -displayfd.
  Bytes gdm;
  put_be(gdm, 1000, 4);
  piece(gdm, bytes_of("2"));
  piece(gdm, bytes_of(":1"));
  proc(gdm, "1000",
       "/usr/lib/xorg/Xorg\0vt2\0-displayfd\0003\0-auth\0/run/user/1000/gdm/Xauthority\0"sv,
       "XDG_SESSION_ID=2\0"sv, "0::/user.slice/user-1000.slice/session-2.scope\n");
  // This process names the same display :1 and an authority file of its own, but runs as 4242 and
  // not as the session's 1000. Its arguments must not decide anything for the session.
  proc(gdm, "4242", "sleep\0:1\0-auth\0/dev/zero\0"sv, ""sv, "0::/\n");
  write(dir_out, "session_display_fuzz", "gdm", gdm);
  // Here the session's display piece is empty and no X server is listed. DISPLAY and XAUTHORITY
  // appear only in the shell's environment, and its cgroup is the user's service rather than a
  // session scope, so XDG_SESSION_ID=c1 is what ties it to the session.
  Bytes env_only;
  put_be(env_only, 1000, 4);
  piece(env_only, bytes_of("c1"));
  piece(env_only, bytes_of(""));
  proc(env_only, "1000", "bash\0"sv,
       "DISPLAY=:0\0XAUTHORITY=/home/u/.Xauthority\0XDG_SESSION_ID=c1\0"sv,
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n");
  write(dir_out, "session_display_fuzz", "environment", env_only);
}

}  // namespace

// ---- replies and the authentication records --------------------------------------------------

void reply_seeds(const fs::path& dir_out) {
  // The two proofs are alternatives: this one fills the first field and leaves the others unset,
  // and the next does the reverse.
  const vq::msg::Proof password{std::string(64, 'a'), std::nullopt, std::nullopt};
  write(dir_out, "auth_fuzz", "password_proof", 0, frame_of(password));
  // Base64 of the right lengths for Ed25519: 43 characters and one "=" stand for 32 bytes, a
  // public key, and 86 with "==" for 64 bytes, a signature. The content is filler, so it passes a
  // length check but proves nothing.
  const vq::msg::Proof key{"", std::string(43, 'A') + "=", std::string(86, 'B') + "=="};
  write(dir_out, "auth_fuzz", "key_proof", 0, frame_of(key));
  const vq::msg::Challenge challenge{std::string(32, '0'), 100000, std::string(64, 'f')};
  write(dir_out, "auth_fuzz", "challenge", 1, frame_of(challenge));

  // Mode 0 leaves the target's low three bits clear, so it reads a framed Resp in one go. The
  // "why" is itself JSON text, a list of files.
  write(dir_out, "resp_fuzz", "files", 0,
        frame_of(vq::msg::Resp{true, std::string(R"(["/tmp/a b.txt","/home/u/x"])")}));
  write(dir_out, "resp_fuzz", "counter", 0, frame_of(vq::msg::Resp{true, std::string("+17")}));
  write(dir_out, "resp_fuzz", "refusal", 0,
        frame_of(vq::msg::Resp{false, std::string("没有剪贴板")}));
  // Mode 4 has only bit 2 set, which sends the stream to read_gui_reply rather than to the plain
  // read of a Resp.
  write(dir_out, "resp_fuzz", "gui_result", 4,
        frame_of(vq::msg::Resp{true, std::string(R"({"displays":[{"id":"0","width":640}]})")}));
  // Mode 1 is parsed as bare JSON text, so this seed has no frame around it.
  write(dir_out, "resp_fuzz", "history_reply", 1,
        std::string_view(R"({"ok":true,"on":true,"total":1,"entries":[{"id":3,"kind":"text",)"
                         R"("text":"hi","from":"123456789","sent_to":["987654321"]}]})"));
}

// Records nested far deeper than any reader takes (each reader refuses past 64 levels), where
// the target's inputs are large enough to carry them: a crash of a recursive walk shows here.
std::string deep_record(std::string_view head, std::size_t levels) {
  // The head must end just after a key's colon inside an open object, since the closing brace is
  // added here. With the head {"x": and 3 levels the result is {"x":[[[]]]}.
  return std::string(head) + std::string(levels, '[') + std::string(levels, ']') + "}";
}

void deep_seeds(const fs::path& dir_out) {
  // Each level costs two bytes, one per bracket. 50000 levels make 100000 bytes, more than a frame
  // holds, while the 32000 below make 64000 and leave 1536 of the 65536 for the head and the
  // closing brace.
  constexpr std::size_t kLevels = 50000;
  // Message frames hold 64 KiB: as deep as one fits.
  constexpr std::size_t kFrameLevels = 32000;
  const std::string config = deep_record(R"({"t":"config","x":)", kLevels);
  write(dir_out, "frame_fuzz", "deep-record", 0,
        *vq::msg::message_frame(deep_record(R"({"t":"config","x":)", kFrameLevels)));
  write(dir_out, "record_fuzz", "deep-record", 11, config);
  write(dir_out, "desk_fuzz", "deep-viewer-record", 0, config);
  write(dir_out, "desk_fuzz", "deep-host-record", 1, config);
  write(dir_out, "app_desktop_fuzz", "deep-ping", 0, deep_record(R"({"t":"ping","c":)", kLevels));
  // A 4-byte number, one byte, an empty piece (just two zero length bytes), and then the record,
  // which has no length because it runs to the end of the input. At over 100000 bytes it would not
  // fit a piece.
  Bytes gateway;
  put_be(gateway, 7, 4);
  gateway.push_back(1);
  piece(gateway, {});
  append(gateway, bytes_of(deep_record(R"({"t":"audio","on":true,"x":)", kLevels)));
  write(dir_out, "web_gateway_fuzz", "deep-audio", gateway);
  write(dir_out, "clip_fuzz", "deep-record", 0,
        *vq::msg::message_frame(deep_record(R"({"t":"text","text":"a","x":)", kFrameLevels)));
  write(dir_out, "clip_history_fuzz", "deep-request", 1,
        deep_record(R"({"act":"list","ids":)", kLevels));
  write(dir_out, "fs_fuzz", "deep-request", 0, deep_record(R"({"op":"stat","x":)", kLevels));
  write(dir_out, "resp_fuzz", "deep-history-reply", 1,
        deep_record(R"({"ok":true,"entries":[],"x":)", kLevels));
  // The depth sits inside a JSON string here, so the outer record is shallow and reads well, and
  // the nesting is met only when the "why" is parsed by itself. 100 levels fewer leave 200 bytes
  // more for the record around it.
  write(dir_out, "resp_fuzz", "deep-why", 0,
        frame_of(vq::msg::Resp{true, deep_record(R"({"x":)", kFrameLevels - 100)}));
}

// recv_fuzz: a mode byte (1: existing files kept), then a download stream: records with the data
// of each file after its record.
void recv_seeds(const fs::path& dir_out) {
  namespace fm = vq::msg::file_msg;
  using vq::msg::FileMsg;
  // Puts each record's frame in front of its raw data. Directories, links and the end record pass
  // an empty view and add nothing after the frame.
  auto stream = [](std::initializer_list<std::pair<FileMsg, std::string_view>> items) {
    Bytes out;
    for (const auto& [record, data] : items) {
      append(out, frame_of(record));
      append(out, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    return out;
  };
  // The announced size is taken from data, so the same text has to be given again as the item's
  // data, or the stream would fall out of step after this file.
  auto file = [](std::string rel, std::string_view data, std::optional<std::string> name = {}) {
    return FileMsg{fm::File{std::move(rel), data.size(), 0644, 1700000000, std::move(name), false}};
  };
  // One file and four bytes in total, which is the size of the data in the streams that use it.
  // The tree at the end has its own: two files and 4 + 3 = 7 bytes.
  const FileMsg end = fm::End{1, 4};
  // A top link named like the user's folder, or like a link the user keeps, then a file.
  const Bytes named_link = stream(
      {{fm::Link{"", "x", "Documents"}, ""}, {file("notes.txt", "EVIL"), "EVIL"}, {end, ""}});
  // The same stream is stored under both modes, so the link with a taken name is met once with
  // existing files kept and once with them replaced.
  write(dir_out, "recv_fuzz", "top_link_kept", 1, named_link);
  write(dir_out, "recv_fuzz", "top_link_replaced", 0, named_link);
  write(
      dir_out, "recv_fuzz", "top_link_to_outside", 0,
      stream(
          {{fm::Link{"", "x", "projects"}, ""}, {file("planted.txt", "EVIL"), "EVIL"}, {end, ""}}));
  // A merge into the user's folder that names the link inside it.
  write(dir_out, "recv_fuzz", "merge_through_link", 0,
        stream({{fm::Dir{"", 0755, "Documents"}, ""},
                {fm::Dir{"escape", 0755, {}}, ""},
                {file("escape/p.txt", "EVIL"), "EVIL"},
                {end, ""}}));
  // An honest tree: a directory, a file in it, a resumable file, a link and a read-only folder.
  write(dir_out, "recv_fuzz", "tree", 1,
        stream({{fm::Dir{"", 0755, "Documents"}, ""},
                {fm::Dir{"a", 0500, {}}, ""},
                {file("a/b.txt", "data"), "data"},
                {fm::File{"big", 3, 0600, -5, {}, true}, "abc"},
                {fm::Link{"l", "../../etc", {}}, ""},
                {fm::End{2, 7}, ""}}));
}

int main(int argc, char** argv) {
  // A wrong number of arguments gives exit code 2, and a failure while seeds are made gives 1, so
  // a script can tell them apart.
  if (argc != 2) {
    std::cerr << "usage: seed_writer DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  // The functions may run in any order, since none reads a seed that another wrote. The first
  // exception ends the run, and seeds written before it stay on disk.
  try {
    stun_seeds(out);
    dns_seeds(out);
    recv_seeds(out);
    relay_seeds(out);
    path_seeds(out);
    web_seeds(out);
    datagram_seeds(out);
    config_seeds(out);
    keyfile_seeds(out);
    peer_memory_seeds(out);
    desk_seeds(out);
    media_seeds(out);
    clip_seeds(out);
    clip_format_seeds(out);
    usb_seeds(out);
    session_display_seeds(out);
    reply_seeds(out);
    deep_seeds(out);
  } catch (const std::exception& e) {
    std::cerr << "seed_writer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
