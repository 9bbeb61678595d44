// Test helpers for records: write, read and read-error with the failure shown in the test log.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "vq-net/record.hpp"

namespace vq::test {

template <class T>
std::string write(const T& value) {
  auto out = rec::to_json(value);
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? *out : std::string();
}

template <class T>
T read(const std::string& text) {
  auto out = rec::from_json<T>(text);
  EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().text());
  return out ? *out : T{};
}

template <class T>
std::string read_error(const std::string& text) {
  auto out = rec::from_json<T>(text);
  EXPECT_FALSE(out) << text << " read";
  return out ? std::string() : out.error().text();
}

}  // namespace vq::test
