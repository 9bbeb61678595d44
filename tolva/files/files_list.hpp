// Directory listings for peers: the entries of one directory in batches, then the path and
// its parent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/files/beneath.hpp"
#include "tolva/files/files_io.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva {

// Blocking. Every readable entry in the order the file system gives them; a link is marked and
// described by its target, or as "link" when the target cannot be read. A read error part-way
// ends the list without an error, keeping the entries before it. Fails only when the directory
// cannot be opened, with "{path}：{cause}".
vq::Result<std::vector<vq::msg::ListEntry>> read_listing(const std::filesystem::path& dir);
// Blocking. The same for the directory `where` opened (followed to a directory), named `shown`
// in messages: read through that descriptor, and a link in it is followed only as far as it
// stays inside the directory `where` may not leave; one leading out is listed as a link whose
// target cannot be read.
vq::Result<std::vector<vq::msg::ListEntry>> read_listing_beneath(
    const Beneath& where, const std::filesystem::path& shown);

// The parent as text, none for the root.
std::optional<std::string> parent_text(const std::filesystem::path& path);

// Writes `entries` records of about 32 KiB each and `end`, or one `error` record when the
// directory cannot be read. Fails only when writing fails. The caller has checked that `dir`
// is a directory and written the ok reply.
template <TransferStream S>
boost::asio::awaitable<vq::Result<void>> list_dir(S& stream, std::filesystem::path dir,
                                                  boost::asio::any_io_executor blocking);

// list_dir of the directory `where` opened, as read_listing_beneath reads it; `dir` is the path
// the peer asked for, as the `end` record names it.
template <TransferStream S>
boost::asio::awaitable<vq::Result<void>> list_beneath(S& stream, std::filesystem::path dir,
                                                      const Beneath& where,
                                                      boost::asio::any_io_executor blocking);

extern template boost::asio::awaitable<vq::Result<void>> list_beneath(vq::net::Stream&,
                                                                      std::filesystem::path,
                                                                      const Beneath&,
                                                                      boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<void>> list_dir(vq::net::Stream&,
                                                                  std::filesystem::path,
                                                                  boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<void>> list_dir(CtlStream&, std::filesystem::path,
                                                                  boost::asio::any_io_executor);

}  // namespace tolva
