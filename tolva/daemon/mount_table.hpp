// The folders this daemon run has mounted from peers: the control requests `mount`, `umount` and
// `mounts`, one mount request at a time, the first contact with the peer and the reply texts.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/async_mutex.hpp"
#include "vq-fs/volume.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// Keys compared as paths, component by component: repeated or trailing separators do not make
// two keys differ, letter case does.
struct MountKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct MountEntry {
  std::string peer;  // exactly as the request had them
  std::string path;
  std::shared_ptr<vq::fs::Mount> mount;  // the only long-lived reference
};

struct MountTable {
  MountTable();
  // Every mount goes with the run: a mount left behind would answer for a dead daemon.
  ~MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // Blocking: releases every mount.
  void release_all();

  std::mutex mutex;  // held for a lookup, insertion, removal or copy only
  std::map<std::string, MountEntry, MountKeyLess> entries;
  // Held by a mount request from before its table check until after its insertion.
  vq::aio::AsyncSemaphore mount_lock{1};
  // Once a mount found FUSE usable it is not checked again in this run.
  std::atomic<bool> fuse_ready{false};
  // Where the mounts of the run are noted, so that the next run can detach what a killed one
  // left behind; none: not noted.
  std::filesystem::path record;
};

// Blocking. The folders the record names that hold a mount whose daemon is gone ("Transport
// endpoint is not connected") are detached, and removed when their mount made them; then the
// table notes its own mounts there.
void take_up_mount_record(MountTable& table, std::filesystem::path record);
// Rewrites the record from the table (removed when nothing is mounted).
void note_mounts(MountTable& table);

// Who a mount is for: the files' owner, and whether every user may enter it.
struct MountFor {
  vq::fs::VolumeOwner owner;
  bool shared = false;
};

// The local mount point as the table's key: trailing `\` and `/` set aside, a drive form ("z:\")
// in upper case ("Z:"); any other text unchanged, trailing separators included.
std::string trim_path_end(std::string_view local);
// The peer refused with errno 1: the display text ends with "(os error 1)".
bool is_eperm(const vq::Error& error);

// The success text, or the error whose full text is the reply's `why`. Mounts and releases on
// `pool`.
boost::asio::awaitable<vq::Result<std::string>> fs_mount_peer(std::shared_ptr<MountTable> table,
                                                              vq::fs::FsTransport transport,
                                                              std::string peer, std::string path,
                                                              std::string local, MountFor who,
                                                              boost::asio::any_io_executor pool);
// True when a mount was found and released.
boost::asio::awaitable<bool> unmount(std::shared_ptr<MountTable> table, std::string local,
                                     boost::asio::any_io_executor pool);
nlohmann::json list_mounts(MountTable& table);

}  // namespace tolva
