// Error values shared by every module: a message, an optional I/O kind, the operating-system
// error behind it and the error it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/result.hpp>

namespace vq {

// The I/O kinds that callers tell apart; `none` for errors that are not I/O errors.
enum class IoKind : std::uint8_t {
  none,
  unexpected_eof,
  write_zero,
  invalid_data,
  invalid_input,
  not_found,
  permission_denied,
  broken_pipe,
  connection_reset,
  timed_out,
  not_a_directory,
  other,
};

// The I/O kind of an errno value.
IoKind errno_kind(int err);

// Built through msg() and io() only, so that a Result<T> whose T is made from text (a string,
// a JSON value) never mistakes a value for an error.
class Error {
 public:
  Error() = default;

  static Error msg(std::string message) { return Error(std::move(message), IoKind::none, {}); }
  static Error io(IoKind kind, std::string message) { return Error(std::move(message), kind, {}); }
  // An I/O error that the operating system reported as `code`.
  static Error io(IoKind kind, std::string message, std::error_code code) {
    return Error(std::move(message), kind, code);
  }
  // The errno value `err` seen at the failure site, its kind derived from it.
  static Error os(int err, std::string message) {
    return Error(std::move(message), errno_kind(err), std::error_code(err, std::system_category()));
  }
  // An error code of the standard library (std::filesystem and the like); an errno value there
  // gives the kind, any other code the kind `other`.
  static Error os(std::error_code code, std::string message);

  // Wraps this error under a short phrase naming the action ("建目录 {}"); the kind and the
  // operating-system code are kept.
  Error context(std::string phrase) const {
    Error outer(std::move(phrase), kind_, code_);
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }

  const std::string& message() const { return message_; }
  IoKind kind() const { return kind_; }
  // The operating-system error behind this one; empty when there is none. Compare it with a
  // std::errc value (`e.code() == std::errc::address_in_use`).
  const std::error_code& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The message with every cause behind it, joined by the full-width colon.
  std::string text() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += "：";
      out += c->message_;
    }
    return out;
  }

 private:
  Error(std::string message, IoKind kind, std::error_code code)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  std::string message_;
  IoKind kind_ = IoKind::none;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error e) : error_(std::move(e)), text_(error_.text()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  std::string text_;
};

}  // namespace vq
