/*
 * Tests SharedLibrary: opening the C library, resolving symbols into typed function pointers, and
 * the error text when a symbol or the library is missing.
 */
#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zarn::base {
namespace {

TEST(SharedLibrary, ResolvesFunctionsAndKeepsTheFirstMissingName) {
  auto lib = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error().text;

  std::string error;
  decltype(&std::strlen) len = nullptr;
  // On success the pointer is filled and error stays empty.
  ASSERT_TRUE(lib->resolve("strlen", len, error));
  EXPECT_EQ(len("zarn"), 4u);
  EXPECT_EQ(error, "");

  decltype(&std::strlen) missing = len;
  EXPECT_FALSE(lib->resolve("zarn_no_such_function", missing, error));
  EXPECT_FALSE(lib->resolve("zarn_other_missing_function", missing, error));
  // A failed lookup leaves the pointer as it was; error keeps the first missing name, and the
  // second failure does not overwrite it.
  EXPECT_EQ(error, "missing symbol zarn_no_such_function");
  EXPECT_EQ(missing, len);
}

TEST(SharedLibrary, OpenFailureCarriesTheLoaderText) {
  auto lib = SharedLibrary::Open("libzarn-does-not-exist.so.0");
  ASSERT_FALSE(lib);
  // Only the library's name is checked within the loader's text, whatever the rest says.
  EXPECT_NE(lib.error().text.find("libzarn-does-not-exist.so.0"), std::string::npos)
      << lib.error().text;
}

}  // namespace
}  // namespace zarn::base
