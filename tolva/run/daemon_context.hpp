// What one daemon run owns: made by the run routine, reached by reference from every request it
// serves, and dropped with everything in it when the run ends. Its parts come in groups by the
// services that use them; a service that uses one group takes that group alone. The parts are
// named here only: a service includes the headers of the parts it uses;
// tolva/daemon/daemon_context.hpp has them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "tolva/run/app_link.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_lan.hpp"

namespace vq::msg {
class ClipDecodeGate;
}
namespace vq::fs {
class SealedDir;
}

namespace tolva {

// The run's limits on decoding peers' clipboard pictures (tolva/clip/clip_sync.hpp).
std::shared_ptr<vq::msg::ClipDecodeGate> make_clip_decode_gate();

struct AuthState;
struct AuthPolicy;
struct ClaimedNames;
class PeerRequestHandler;
struct PendingServices;
class PeerOpenerSlot;
struct ForwardTable;
struct OfferTable;
class ConnLog;
struct ConnNotes;
struct DeskSessions;
struct SidRouters;
struct PasteState;
struct GuiInput;
class TermRegistry;
struct AppSources;
struct UpdateCheck;

// How the wake service sends its packets: the MAC addresses to wake, the texts of what went out.
using WakeSender =
    std::function<vq::Result<std::vector<std::string>>(std::span<const vq::msg::MacAddress> macs)>;
// Installs the policy read from the rewritten file.
using PolicyChangeFn = void (*)(const std::shared_ptr<AuthState>& state, AuthPolicy policy);
void apply_policy_change(const std::shared_ptr<AuthState>& state, AuthPolicy new_policy);

class Account;
class ClipHistory;
class VpnTunnelTable;
std::shared_ptr<VpnTunnelTable> make_vpn_tunnels();
class VpnPairSlot;
std::shared_ptr<VpnPairSlot> make_vpn_pair_slot();
struct KeepRegistry;
// Clipboard always-sync (tolva/clip/clip_keep.hpp).
std::shared_ptr<KeepRegistry> make_keep_registry();

class ReceiveLocks;
std::shared_ptr<ReceiveLocks> make_receive_locks();
struct UsbShares;
// The run's USB share bookkeeping (tolva/peer/usb_share.hpp).
std::shared_ptr<UsbShares> make_usb_shares();
struct UsbAttachState;
// The run's attached USB devices (tolva/peer/usb_attach.hpp).
std::shared_ptr<UsbAttachState> make_usb_attached();
struct MountTable;
// The peers' folders mounted by this run (tolva/daemon/mount_table.hpp); released with it.
std::shared_ptr<MountTable> make_mount_table();
void release_mounts(MountTable& table);
struct MeetRelay;
// The meeting rooms and relayed sources (tolva/relay/meet.hpp).
std::shared_ptr<MeetRelay> make_meet_relay();

// Who the peers are and how this run reaches them: the authorisation state, the connections'
// log, the opener of streams to peers and what rides on it.
struct PeerParts {
  // `auth` may be null: a daemon before its authorisation state is built, as tests make it.
  explicit PeerParts(std::shared_ptr<AuthState> auth);

  std::shared_ptr<AuthState> auth;
  // The authorisation state's table when there is one, else the run's own.
  std::shared_ptr<ClaimedNames> claimed_names;
  // Set once the node is up; forwards and offers reach peers through it.
  std::shared_ptr<PeerOpenerSlot> opener;
  std::shared_ptr<ForwardTable> forwards;
  std::shared_ptr<OfferTable> offers;
  std::shared_ptr<ConnLog> conn_log;
  std::shared_ptr<PeersReached> peers_reached = std::make_shared<PeersReached>();

  ConnNotes conn_notes() const;
};

// How the peers' incoming streams are served.
struct ServingParts {
  ServingParts();

  // Serves every incoming stream; set before the peer side starts.
  std::shared_ptr<PeerRequestHandler> handler;
  std::shared_ptr<PendingServices> services;
  // How the wake service sends its packets; null: the machine's interfaces, port 9, no hint.
  WakeSender wake_sender;
  // Told in answers to ping; empty unless an embedding application sets it before the run.
  std::string device_kind;
  // A trim of the heap waits for the peers that are leaving (serve_peer_connection).
  std::atomic<bool> heap_trim_pending{false};

  // The installed handler, else one that refuses every request.
  std::shared_ptr<PeerRequestHandler> request_handler();
};

// This machine's desktop as sessions and GUI operations share it.
struct DeskParts {
  DeskParts();

  // Live desktop sessions; a session's registration keeps the list while it lasts.
  std::shared_ptr<DeskSessions> sessions;
  // Audio datagram routers of the browser viewer's sessions, one per peer connection.
  std::shared_ptr<SidRouters> sid_routers;
  // Paste runs of every session and GUI operation take turns on it.
  std::shared_ptr<PasteState> paste;
  // The input connection of the GUI operations that peers ask for.
  std::shared_ptr<GuiInput> gui_input;
  // The app that carries out this machine's GUI operations instead of its desktop; empty: none.
  AppLink app_link;
};

// The streams that apps and meetings carry through this run.
struct MediaParts {
  MediaParts();

  // Streams an app hands to this daemon, call partners registered or announced, the screen flag
  // and the microphone hand-over.
  std::shared_ptr<AppSources> app_sources;
  // The rooms of this machine as a meeting relay, and the sources it relays for them.
  std::shared_ptr<MeetRelay> meet_relay = make_meet_relay();
};

// The clipboard exchanges with peers.
struct ClipParts {
  // The clipboard history; null until it is opened, and the clipboard exchanges record nothing.
  std::shared_ptr<ClipHistory> history;
  // Decodes of the pictures peers send: a few at once, within a budget of decoded bytes.
  std::shared_ptr<vq::msg::ClipDecodeGate> decodes = make_clip_decode_gate();
  // The peers kept in step; without contents until the run starts them.
  std::shared_ptr<KeepRegistry> keep = make_keep_registry();
  // Records what the local user copies; ends with the run.
  vq::aio::Task<> watch;
};

// What this machine shares with peers and takes from them: directories, files, mounts, USB.
struct StorageParts {
  // The exported directories that the file-system gate reads at each request; a settings change
  // replaces them at once.
  std::shared_ptr<LiveExports> exports = std::make_shared<LiveExports>();
  // The hidden files that receivers of peers' files write, and which transfer writes each.
  std::shared_ptr<ReceiveLocks> receive_locks = make_receive_locks();
  // The peers' folders mounted here; the run's end releases them all.
  std::shared_ptr<MountTable> mounts = make_mount_table();
  // The saved-shares file and the share lock of USB exports.
  std::shared_ptr<UsbShares> usb_shares = make_usb_shares();
  // The devices of peers attached here, with their numbers.
  std::shared_ptr<UsbAttachState> usb_attached = make_usb_attached();
  // The run's own data directory, which no peer service reaches (tolva/run/data_guard.hpp);
  // null until the run has opened it.
  std::shared_ptr<const vq::fs::SealedDir> data_dir;
};

// The tunnels between this machine and its peers.
struct VpnParts {
  // The tunnels this machine asked for, one per peer.
  std::shared_ptr<VpnTunnelTable> tunnels = make_vpn_tunnels();
  // The one tunnel address pair, held by the adapter of a tunnel at either end.
  std::shared_ptr<VpnPairSlot> pair = make_vpn_pair_slot();
};

struct DaemonContext {
  // `auth` may be null: a daemon before its authorisation state is built, as tests make it.
  explicit DaemonContext(std::shared_ptr<AuthState> auth = nullptr);
  ~DaemonContext();
  DaemonContext(const DaemonContext&) = delete;
  DaemonContext& operator=(const DaemonContext&) = delete;

  PeerParts peers;
  ServingParts serving;
  DeskParts desk;
  MediaParts media;
  ClipParts clip;
  StorageParts storage;
  VpnParts vpn;

  // Blocking work of peer services (file system, spawn, wake); joined when the run ends.
  boost::asio::thread_pool blocking{4};
  // Kept terminal sessions with their keep time; their shells end with the run.
  std::shared_ptr<TermRegistry> terms;
  // The web-service login, heartbeat and same-account devices of this run.
  std::shared_ptr<Account> account;  // never null
  std::shared_ptr<UpdateCheck> update;
  // What a settings change calls besides rewriting the file.
  PolicyChangeFn policy_change = apply_policy_change;
  // Resolves the rendezvous server's name and then starts the node's session with it; ends
  // with the run even while the name does not resolve.
  vq::aio::Task<> server_lookup;
  // The vehicle link's reconnect loop when the configuration has `link`; ends with the run.
  vq::aio::Task<> vehicle_link;

  void set_term_keep(std::optional<double> minutes);
  double term_keep_minutes() const;
};

}  // namespace tolva
