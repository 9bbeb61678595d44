// The node's housekeeping ticker: every 5 s a fixed list of short duties that
// keep the node's view of its surroundings current, and the report of changed
// addresses to the rendezvous server.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vq::net {

class Node;

// Remembers the MAC addresses that LAN discovery heard from peers, off the
// calling thread; nothing before the node has a LAN table.
void note_lan_macs(Node& node);

// One tick's duties, in order. When the candidates changed: wakes address
// discovery and queues an `addrs` message for a running rendezvous session
// (dropped when its channel is full).
void housekeeping_tick(Node& node);

// Runs the duties at once and then every `period`; ticks missed while late
// follow one after the other. Never ends by itself.
boost::asio::awaitable<void> node_housekeeping(
    std::shared_ptr<Node> node, std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace vq::net
